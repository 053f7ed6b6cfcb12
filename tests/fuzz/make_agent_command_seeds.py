#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_agent_command: command sequences in the target's framing
(2-byte little-endian length, then an encoded gateway.AgentCommand), encoded with protoc from
the text form below. Run from the repository root; needs protoc."""
import os
import struct
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests/fuzz/corpus/fuzz_agent_command")

THING = 'thing { id { thingId: 1 } type: "sensor" }'
CONFIG = ('config { id { thingId: 1 } value { '
          'fields { key: "address" value { struct_value { fields { key: "ip" value { string_value: "127.0.0.1" } } '
          'fields { key: "port" value { number_value: 5683 } } } } } '
          'fields { key: "multicast" value { struct_value { fields { key: "ip" value { string_value: "224.0.1.187" } } '
          'fields { key: "port" value { number_value: 5683 } } } } } '
          'fields { key: "service-discovery" value { bool_value: false } } '
          'fields { key: "rate" value { number_value: 50 } } } }')


def prop(name, type_code, path):
    return ('property { id { thingId: 1 name: "%s" } type: %d attributes { fields { key: "path" '
            'value { string_value: "%s" } } } }' % (name, type_code, path))


def write(name, value):
    return 'write { id { thingId: 1 name: "%s" } value { %s } }' % (name, value)




def secured_config(security):
    """CONFIG with a "security" member whose struct fields are `security` (text form)."""
    return CONFIG[:-4] + ' fields { key: "security" value { struct_value { %s } } } } }' % security


def text_field(key, value):
    return 'fields { key: "%s" value { string_value: "%s" } }' % (key, value)


PSK = text_field("mode", "psk") + text_field("identity", "agent") + text_field("key", "secret")
PSK_HEX = text_field("mode", "psk") + text_field("identity", "agent") + text_field("key-hex", "00ff10")
CERTIFICATE = text_field("mode", "certificate") + text_field("server-name", "localhost")
BAD_HEX = text_field("mode", "psk") + text_field("identity", "agent") + text_field("key-hex", "xyz")

READY = 'communicationStatus { status: READY }'
INITIALIZE = 'communicationStatus { status: INITIALIZE }'
CONNECT = 'action { id { thingId: 1 name: "connect" } request { action_id: "a-1" } }'
DISCONNECT = 'action { id { thingId: 1 name: "disconnect" } request { action_id: "a-2" } }'

SEQUENCES = {
    "thing": [THING],
    "thing_config": [THING, CONFIG],
    "properties": [THING, CONFIG, prop("temp", 12, "temp"), prop("count", 3, "count"), prop("on", 10, "on"),
                   prop("text", 9, "text"), prop("list", 13, "list"), prop("map", 14, "map")],
    "connect_and_write": [THING, CONFIG, prop("temp", 12, "temp"), READY, CONNECT,
                          write("temp", "number_value: 3.5"), DISCONNECT],
    "held_back_actions": [INITIALIZE, THING, CONFIG, CONNECT, READY, DISCONNECT],
    "writes": [THING, CONFIG, prop("count", 3, "count"), prop("text", 9, "text"),
               'writes { writes { id { thingId: 1 name: "count" } value { number_value: 7 } } '
               'writes { id { thingId: 1 name: "text" } value { string_value: "x" } } }'],
    "delete": [THING, prop("temp", 12, "temp"), 'delete { id { thingId: 1 name: "temp" } }',
               'delete { id { thingId: 1 } }'],
    "unknown_thing": [write("temp", "bool_value: true"), CONNECT, 'config { id { thingId: 9 } }'],
    "empty_command": [""],
    "secured_configs": [THING, secured_config(text_field("mode", "none")), secured_config(PSK_HEX),
                        secured_config(CERTIFICATE), secured_config(BAD_HEX), secured_config(PSK)],
    "secured_connect": [THING, secured_config(PSK), prop("temp", 12, "temp"), READY, CONNECT, DISCONNECT],
}


def encode(text):
    return subprocess.run(
        ["protoc", "--encode=gateway.AgentCommand", "-I", "protocols/protocommon", "-I", "protocols/agentgw",
         "-I", "/usr/include", "gateway/gateway.proto"],
        input=text.encode(), capture_output=True, check=True, cwd=ROOT).stdout


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, commands in SEQUENCES.items():
        data = b""
        for text in commands:
            command = encode(text)
            data += struct.pack("<H", len(command)) + command
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
