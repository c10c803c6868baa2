#!/usr/bin/python3
"""A Modbus TCP server built on pymodbus, for the client's integration tests.

It listens on 127.0.0.1 at a free port and prints "port N" once it accepts
connections. It then reads commands from standard input, one per line, and
answers each with "ok":
  drop        close every open client connection
  delay MS    hold every answer back by MS milliseconds (0 to stop)
It exits when standard input closes, so it never outlives the test.

The data is fixed; addresses are counted from 0 and anything outside the
blocks below is unmapped, so reading it gives exception 2.
  holding  0..7    1, 2, 0x3F80, 0, 0xFFFF, 0x0100, 0x1234, 0xABCD
  input    10..13  100, 200, 300, 400
  coil     0..11   1,0,1,1,0,0,0,1, 1,0,0,1
  discrete 5..7    0, 1, 1
"""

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


class DelayingHandler(ModbusConnectedRequestHandler):
    """Sends answers after the configured delay."""

    def _send_(self, data):
        if delay_seconds > 0:
            asyncio.get_event_loop().call_later(delay_seconds, self._write_late, data)
        else:
            self.transport.write(data)

    def _write_late(self, data):
        if not self.transport.is_closing():
            self.transport.write(data)


def make_context():
    slave = ModbusSlaveContext(
        hr=ModbusSequentialDataBlock(0, HOLDING),
        ir=ModbusSequentialDataBlock(10, INPUT),
        co=ModbusSequentialDataBlock(0, COILS),
        di=ModbusSequentialDataBlock(5, DISCRETE),
        zero_mode=True,
    )
    return ModbusServerContext(slaves=slave, single=True)


async def drop_connections(server):
    for handler in list(server.active_connections.values()):
        handler.transport.close()
    # Answer only once the sockets are closed, so the client sees the close.
    while server.active_connections:
        await asyncio.sleep(0.01)
    print("ok", flush=True)


def run_command(server, line):
    global delay_seconds
    words = line.split()
    if words and words[0] == "drop":
        asyncio.ensure_future(drop_connections(server))
        return
    elif len(words) == 2 and words[0] == "delay":
        delay_seconds = int(words[1]) / 1000.0
    else:
        print("unknown command", flush=True)
        return
    print("ok", flush=True)


def read_commands(loop, server, stop):
    for line in sys.stdin:
        loop.call_soon_threadsafe(run_command, server, line)
    loop.call_soon_threadsafe(stop.set)


async def main():
    logging.disable(logging.CRITICAL)
    server = ModbusTcpServer(
        make_context(), address=("127.0.0.1", 0), handler=DelayingHandler
    )
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print(f"port {port}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    threading.Thread(target=read_commands, args=(loop, server, stop), daemon=True).start()
    await stop.wait()
    task.cancel()


if __name__ == "__main__":
    asyncio.run(main())
