#!/usr/bin/python3
"""A STUN server on aioice's message code (an independent implementation) for the agent's tests:
binds 127.0.0.1, prints its port, answers every Binding request with the sender's address."""
import socket

from aioice import stun

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
print(sock.getsockname()[1], flush=True)
while True:
    data, addr = sock.recvfrom(2048)
    try:
        request = stun.parse_message(data)
    except ValueError:
        continue
    if request.message_method != stun.Method.BINDING or request.message_class != stun.Class.REQUEST:
        continue
    response = stun.Message(
        message_method=stun.Method.BINDING,
        message_class=stun.Class.RESPONSE,
        transaction_id=request.transaction_id,
    )
    response.attributes["XOR-MAPPED-ADDRESS"] = addr
    sock.sendto(bytes(response), addr)
