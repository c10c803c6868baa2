#!/usr/bin/python3
"""A Modbus TCP server built on pymodbus, for the integration tests.

It listens on 127.0.0.1 and prints "port N" once it accepts connections. It
then reads commands from standard input, one per line, and answers each with
"ok" (or a line saying what was wrong with it):
  drop                      close every open client connection
  delay MS                  hold every answer back by MS milliseconds (0 to stop)
  gateway CODE              answer every request with exception CODE, as a
                            gateway does whose device is off (0 to stop)
  set AREA ADDRESS V [V..]  write values from ADDRESS on (AREA: holding, input,
                            coil or discrete); all of them change at once
It exits when standard input closes, so it never outlives the test.

Arguments, all optional:
  --port N              listen on port N instead of a free one (the address
                        may be reused, so a test can stop the peer and start
                        it again on the same port)
  --layout machine      the machine layout below instead of the fixed data
  --set "AREA ADDRESS V [V..]"
                        like the set command, before the port is opened (may
                        be given more than once)

Addresses are counted from 0 and anything outside the blocks below is
unmapped, so reading it gives exception 2. The default layout:
  holding  0..7    1, 2, 0x3F80, 0, 0xFFFF, 0x0100, 0x1234, 0xABCD
  input    10..13  100, 200, 300, 400
  coil     0..11   1,0,1,1,0,0,0,1, 1,0,0,1
  discrete 5..7    0, 1, 1
The machine layout: addresses 0..199 of every area, all 0.
"""

import argparse
import asyncio
import logging
import sys
import threading

from pymodbus.datastore import (
    ModbusSequentialDataBlock,
    ModbusServerContext,
    ModbusSlaveContext,
)
from pymodbus.server.async_io import ModbusConnectedRequestHandler, ModbusTcpServer

HOLDING = [1, 2, 0x3F80, 0, 0xFFFF, 0x0100, 0x1234, 0xABCD]
INPUT = [100, 200, 300, 400]
COILS = [1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 1]
DISCRETE = [0, 1, 1]

delay_seconds = 0.0
gateway_exception = 0


class DelayingHandler(ModbusConnectedRequestHandler):
    """Sends answers after the configured delay."""

    def _send_(self, data):
        if gateway_exception and len(data) >= 8:
            # Same transaction and unit; the PDU becomes function|0x80, code.
            data = data[:4] + b"\x00\x03" + data[6:7] + bytes([data[7] | 0x80, gateway_exception])
        if delay_seconds > 0:
            asyncio.get_event_loop().call_later(delay_seconds, self._write_late, data)
        else:
            self.transport.write(data)

    def _write_late(self, data):
        if not self.transport.is_closing():
            self.transport.write(data)


MACHINE_SIZE = 200

# Read function code of each area, which also selects its block.
FUNCTIONS = {"coil": 1, "discrete": 2, "holding": 3, "input": 4}


def make_slave(layout):
    if layout == "machine":
        return ModbusSlaveContext(
            hr=ModbusSequentialDataBlock(0, [0] * MACHINE_SIZE),
            ir=ModbusSequentialDataBlock(0, [0] * MACHINE_SIZE),
            co=ModbusSequentialDataBlock(0, [0] * MACHINE_SIZE),
            di=ModbusSequentialDataBlock(0, [0] * MACHINE_SIZE),
            zero_mode=True,
        )
    return ModbusSlaveContext(
        hr=ModbusSequentialDataBlock(0, HOLDING),
        ir=ModbusSequentialDataBlock(10, INPUT),
        co=ModbusSequentialDataBlock(0, COILS),
        di=ModbusSequentialDataBlock(5, DISCRETE),
        zero_mode=True,
    )


def set_values(slave, words):
    """Writes words = [AREA, ADDRESS, V, ...]; gives an error text or None."""
    if len(words) < 3 or words[0] not in FUNCTIONS:
        return "usage: set holding|input|coil|discrete ADDRESS VALUE..."
    try:
        address = int(words[1], 0)
        values = [int(w, 0) for w in words[2:]]
    except ValueError:
        return "addresses and values are whole numbers"
    bits = words[0] in ("coil", "discrete")
    limit = 1 if bits else 0xFFFF
    if any(v < 0 or v > limit for v in values):
        return f"values of {words[0]} go from 0 to {limit}"
    function = FUNCTIONS[words[0]]
    # A block grows when written past its end; refuse that instead.
    if address < 0 or not slave.validate(function, address, len(values)):
        return "those addresses are outside the block"
    slave.setValues(function, address, values)
    return None


async def drop_connections(server):
    for handler in list(server.active_connections.values()):
        handler.transport.close()
    # Answer only once the sockets are closed, so the client sees the close.
    while server.active_connections:
        await asyncio.sleep(0.01)
    print("ok", flush=True)


def run_command(server, slave, line):
    global delay_seconds, gateway_exception
    words = line.split()
    if words and words[0] == "drop":
        asyncio.ensure_future(drop_connections(server))
        return
    elif len(words) == 2 and words[0] == "delay":
        delay_seconds = int(words[1]) / 1000.0
    elif len(words) == 2 and words[0] == "gateway" and words[1].isdigit() and int(words[1]) < 128:
        gateway_exception = int(words[1])
    elif words and words[0] == "set":
        problem = set_values(slave, words[1:])
        if problem:
            print(problem, flush=True)
            return
    else:
        print("unknown command", flush=True)
        return
    print("ok", flush=True)


def read_commands(loop, server, slave, stop):
    for line in sys.stdin:
        loop.call_soon_threadsafe(run_command, server, slave, line)
    loop.call_soon_threadsafe(stop.set)


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--layout", choices=["fixed", "machine"], default="fixed")
    parser.add_argument("--set", action="append", default=[])
    return parser.parse_args()


async def main():
    logging.disable(logging.CRITICAL)
    args = parse_arguments()
    slave = make_slave(args.layout)
    for text in args.set:
        problem = set_values(slave, text.split())
        if problem:
            print(f"--set {text}: {problem}", flush=True)
            return
    server = ModbusTcpServer(
        ModbusServerContext(slaves=slave, single=True),
        address=("127.0.0.1", args.port),
        handler=DelayingHandler,
        # Always: a peer restarted on this port can take it over only when
        # the first listener also allowed reuse (its connections linger in
        # TIME_WAIT after it exits).
        allow_reuse_address=True,
    )
    task = asyncio.create_task(server.serve_forever())
    # A port that cannot be bound ends the task before the server serves.
    await asyncio.wait([task, server.serving], return_when=asyncio.FIRST_COMPLETED)
    if not server.serving.done():
        print(f"cannot listen: {task.exception()}", flush=True)
        return
    port = server.server.sockets[0].getsockname()[1]
    print(f"port {port}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    threading.Thread(
        target=read_commands, args=(loop, server, slave, stop), daemon=True
    ).start()
    await stop.wait()
    task.cancel()


if __name__ == "__main__":
    asyncio.run(main())
