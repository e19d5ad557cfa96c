#!/usr/bin/python3
"""A controlled ICE agent on libnice (an independent implementation) over ICE-TCP only, for the
agent's tests.

Usage: nice_peer.py <ufrag> <pwd> <candidate>...
Gathers on 127.0.0.1 only, prints one JSON line with its credentials and candidates, connects to
the given remote side and prints "connected". Its reads are polled: without a receive callback
(which the binding cannot attach) libnice reads the TCP connection only when its user reads.
"""
import json
import sys

import gi

gi.require_version("Nice", "0.1")
from gi.repository import GLib, Nice  # noqa: E402

ufrag, pwd, candidates = sys.argv[1], sys.argv[2], sys.argv[3:]
loop = GLib.MainLoop()
ctx = loop.get_context()
agent = Nice.Agent.new(ctx, Nice.Compatibility.RFC5245)
agent.set_property("controlling-mode", False)
agent.set_property("ice-udp", False)
agent.set_property("ice-tcp", True)
agent.set_property("upnp", False)
address = Nice.Address()
address.set_from_string("127.0.0.1")
agent.add_local_address(address)
stream = agent.add_stream(1)


def gathered(agent, stream_id):
    ok, local_ufrag, local_pwd = agent.get_local_credentials(stream_id)
    lines = [agent.generate_local_candidate_sdp(c) for c in agent.get_local_candidates(stream_id, 1)]
    print(json.dumps({
        "ufrag": local_ufrag,
        "pwd": local_pwd,
        "candidates": [line[len("a=candidate:"):] for line in lines],
    }), flush=True)
    agent.set_remote_credentials(stream_id, ufrag, pwd)
    remote = []
    for c in candidates:
        parsed = agent.parse_remote_candidate_sdp(stream_id, "a=candidate:" + c)
        if parsed is not None:
            remote.append(parsed)
    agent.set_remote_candidates(stream_id, 1, remote)


def state_changed(agent, stream_id, component_id, state):
    if state == Nice.ComponentState.READY:
        print("connected", flush=True)


def poll():
    while True:
        try:
            n, _ = agent.recv_nonblocking(stream, 1, None)
        except GLib.Error:
            break
        if n <= 0:
            break
    return True


agent.connect("candidate-gathering-done", gathered)
agent.connect("component-state-changed", state_changed)
GLib.timeout_add(10, poll)
agent.gather_candidates(stream)
loop.run()
