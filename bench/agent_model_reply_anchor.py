#!/usr/bin/env python3
"""Python's figure for bench_agent_model_reply: the same answer from the same fake provider program,
read with http.client and json.loads and its text taken out, per round in one interpreter, and once
in a fresh interpreter from its start. Run by hand beside the bench; CI does not need it.

    ZORV_BENCH_REPLY_SCRIPT=/tmp/reply.jsonl build/default/bench/bench_agent_model_reply
    bench/agent_model_reply_anchor.py /tmp/reply.jsonl build/default/testing/fake-provider/fake_provider
"""
import http.client
import json
import resource
import subprocess
import sys
import time

ONE_ROUND = r"""
import http.client, json, sys
host, port = sys.argv[1], int(sys.argv[2])
conn = http.client.HTTPConnection(host, port)
conn.request("POST", "/v1/messages", body=b"{}", headers={"content-type": "application/json"})
body = conn.getresponse().read()
text = json.loads(body)["content"][0]["text"]
"""


def cpu_and_faults():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime, u.ru_minflt


def main():
    script, program = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    answer = open(script).read().strip() + "\n"
    with open(script + ".anchor", "w") as f:
        f.write(answer * (rounds + 1))
    fake = subprocess.Popen([program, "--script", script + ".anchor"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    url = fake.stdout.readline().strip()
    host, port = url.removeprefix("http://").split(":")
    try:
        cpu, faults, size = [], [], 0
        for _ in range(rounds):
            c0, f0 = cpu_and_faults()
            conn = http.client.HTTPConnection(host, int(port))
            conn.request("POST", "/v1/messages", body=b"{}", headers={"content-type": "application/json"})
            body = conn.getresponse().read()
            text = json.loads(body)["content"][0]["text"]
            c1, f1 = cpu_and_faults()
            conn.close()
            cpu.append(c1 - c0)
            faults.append(f1 - f0)
            size = len(body)
            del body, text
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run([sys.executable, "-c", ONE_ROUND, host, port], check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        whole = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    finally:
        fake.stdin.close()
        fake.wait()
    cpu.sort()
    faults.sort()
    print(f"python {sys.version.split()[0]}: body {size / 1e6:.4f} MB, per round (median of {rounds}): "
          f"cpu_ms={cpu[rounds // 2] * 1e3:.1f} MB_per_cpu_s={size / 1e6 / cpu[rounds // 2]:.1f} "
          f"fresh_MB={faults[rounds // 2] * 4096 / 1e6:.1f}; a fresh interpreter from its start: cpu_ms={whole * 1e3:.1f}")


if __name__ == "__main__":
    main()
