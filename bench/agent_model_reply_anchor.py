#!/usr/bin/env python3
"""Python's side of bench_agent_model_reply: one request to the fake provider read with http.client
and json.loads, its text taken out. The bench starts it afresh each round and takes its CPU from
/proc/<pid>/stat around the request, as it does the agent's around the prompt.

    agent_model_reply_anchor.py HOST PORT

Prints "ready" once its modules are loaded, makes the request when a line comes on standard input,
prints "done <body bytes> <text characters>", and exits at the end of standard input.
"""
import http.client
import json
import sys


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    print("ready", flush=True)
    sys.stdin.readline()
    conn = http.client.HTTPConnection(host, port)
    conn.request("POST", "/v1/messages", body=b"{}", headers={"content-type": "application/json"})
    body = conn.getresponse().read()
    text = json.loads(body)["content"][0]["text"]
    print("done", len(body), len(text), flush=True)
    conn.close()
    sys.stdin.read()


if __name__ == "__main__":
    main()
