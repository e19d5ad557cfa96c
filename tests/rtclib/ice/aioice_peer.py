#!/usr/bin/python3
"""A controlled ICE agent on aioice (an independent implementation) for the agent's tests.

Usage: aioice_peer.py <ufrag> <pwd> <candidate>...
Gathers on 127.0.0.1 only, prints one JSON line with its credentials and candidates, connects
to the given remote side, prints "connected", then echoes every datagram it receives.
"""
import asyncio
import json
import sys

import aioice
import aioice.ice

# Only loopback: the tests never send to another address.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


async def main():
    ufrag, pwd, candidates = sys.argv[1], sys.argv[2], sys.argv[3:]
    conn = aioice.Connection(ice_controlling=False, use_ipv6=False)
    await conn.gather_candidates()
    print(json.dumps({
        "ufrag": conn.local_username,
        "pwd": conn.local_password,
        "candidates": [c.to_sdp() for c in conn.local_candidates],
    }), flush=True)
    conn.remote_username = ufrag
    conn.remote_password = pwd
    for c in candidates:
        await conn.add_remote_candidate(aioice.Candidate.from_sdp(c))
    await conn.add_remote_candidate(None)
    await conn.connect()
    print("connected", flush=True)
    while True:
        data = await conn.recv()
        await conn.send(data)


asyncio.run(main())
