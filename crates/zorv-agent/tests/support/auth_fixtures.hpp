// What the sign-in tests share: a private scratch folder, the one test CA of the process (trusted
// through SSL_CERT_FILE, as the sign-in's clients read the process-wide trust store), the fake OAuth
// server over https, an in-process browser that answers the loopback callback, and the lock holder.
#pragma once

#include <zorv/agent/auth/auth.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/testing/fake_oauth.hpp>
#include <zorv/testing/process_driver.hpp>
#include <zorv/testing/tls_fixture.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace zorv::agent::testing {

// A folder of its own under the system's temporary folder, removed with the object.
class AuthDir {
public:
    AuthDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorv-auth-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~AuthDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    AuthDir(const AuthDir&) = delete;
    AuthDir& operator=(const AuthDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(const std::string& name) const { return path_ / name; }
    std::filesystem::path write(const std::string& name, const std::string& text) const {
        std::filesystem::create_directories(file(name).parent_path());
        std::ofstream(file(name), std::ios::binary) << text;
        return file(name);
    }

private:
    std::filesystem::path path_;
};

// Sets (or, with none, unsets) an environment variable for the object's life.
class EnvOverride {
public:
    EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~EnvOverride() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Permission bits of a path (links not followed).
inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The test CA of this process, trusted by every client that uses the system store: made once and
// named in SSL_CERT_FILE before the first TLS connection.
inline const zorv::testing::TestCertificates& test_ca() {
    static const zorv::testing::TestCertificates certs = [] {
        auto made = zorv::testing::make_test_certificates();
        static const auto file = std::filesystem::temp_directory_path() / ("zorv-auth-ca-" + std::to_string(::getpid()) + ".pem");
        std::ofstream(file) << made.ca_pem;
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove(file, ec);
        });
        return made;
    }();
    return certs;
}

inline std::unique_ptr<zorv::testing::FakeOAuth> https_oauth(std::uint64_t expires_in = 3600) {
    zorv::testing::FakeOAuthOptions options;
    options.tls = test_ca();
    options.expires_in = expires_in;
    return zorv::testing::FakeOAuth::start(options);
}

inline std::string lock_holder_binary() { return std::string(ZORV_BINARY_DIR) + "/testing/lock_holder"; }

// A browser in the test: asked to open an authorization URL, it records it and, as its mode says,
// visits the loopback callback with what the fake server's buttons would give, or with a target of
// the test's own. The pages it gets back are kept.
class FakeBrowser final : public InteractionHandler {
public:
    enum class Mode { Allow, Deny, Custom, Never, FailToOpen };

    FakeBrowser(platform::Executor ex, zorv::testing::FakeOAuth* oauth, Mode mode)
        : ex_(std::move(ex)), oauth_(oauth), mode_(mode), shared_(std::make_shared<Shared>(*platform::HttpClient::create())) {}

    // For Mode::Custom: the callback targets visited in order ("/?code=...&state=<STATE>"; <STATE>
    // becomes the sign-in's state, <CODE> a code the fake server issued for it).
    std::vector<std::string> custom_targets;

    std::expected<void, std::string> open_browser(const std::string& url) override {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->urls.push_back(url);
        }
        if (mode_ == Mode::FailToOpen) return std::unexpected(std::string("no browser"));
        if (mode_ == Mode::Never) return {};
        std::vector<std::string> targets;
        const auto port = redirect_port(url);
        const std::string base = "http://127.0.0.1:" + port;
        if (mode_ == Mode::Custom) {
            const auto location = oauth_->decide(url, true);
            for (auto t : custom_targets) {
                replace(t, "<STATE>", query_value(url, "state"));
                replace(t, "<CODE>", query_value(location, "code"));
                targets.push_back(base + t);
            }
        } else {
            auto location = oauth_->decide(url, mode_ == Mode::Allow);
            targets.push_back(base + "/" + location.substr(location.find('?')));
        }
        // The visit may outlive the browser (a test ends before the page comes back): it holds what
        // it writes to.
        platform::spawn(ex_, [shared = shared_, targets]() -> boost::asio::awaitable<void> {
            for (const auto& target : targets) {
                platform::HttpRequest request;
                request.url = target;
                auto response = co_await shared->http.send(std::move(request));
                std::lock_guard lock(shared->mutex);
                shared->pages.push_back(response ? std::to_string(response->status) + " " + response->body : "no reply");
            }
        });
        return {};
    }

    std::vector<std::string> urls() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->urls;
    }
    std::vector<std::string> pages() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->pages;
    }

    static std::string query_value(std::string_view url, std::string_view name) {
        const std::string key = "?" + std::string(name) + "=";
        const std::string key2 = "&" + std::string(name) + "=";
        auto at = url.find(key);
        if (at == std::string_view::npos) at = url.find(key2);
        if (at == std::string_view::npos) return {};
        const auto start = at + key.size();
        return std::string(url.substr(start, url.find('&', start) - start));
    }
    static std::string redirect_port(std::string_view url) {
        const auto uri = query_value(url, "redirect_uri");  // http%3A%2F%2Flocalhost%3A<port>
        return uri.substr(uri.rfind("%3A") + 3);
    }

private:
    static void replace(std::string& text, std::string_view from, const std::string& to) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }

    struct Shared {
        explicit Shared(platform::HttpClient client) : http(std::move(client)) {}
        platform::HttpClient http;
        std::mutex mutex;
        std::vector<std::string> urls;
        std::vector<std::string> pages;
    };

    platform::Executor ex_;
    zorv::testing::FakeOAuth* oauth_;
    Mode mode_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace zorv::agent::testing
