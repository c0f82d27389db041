// Loads a JSON vector file of testing/data.
#pragma once

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

// A missing file reads as empty text, and boost::json::parse throws on that.
inline boost::json::value load_vectors(const std::string& name) {
    std::ifstream in(std::string(ZORV_TESTDATA_DIR) + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return boost::json::parse(ss.str());
}

// Throws unless v holds a string.
inline std::string str(const boost::json::value& v) { return std::string(v.as_string()); }
