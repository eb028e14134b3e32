#!/usr/bin/env python3
"""Runs a command with its standard input and output on sockets, as node's
child_process gives them: INPUT's bytes go in, what it writes goes to OUTPUT.
Exits with the command's status.
Usage: socket_stdio.py INPUT OUTPUT COMMAND..."""
import socket
import subprocess
import sys
import threading


def main():
    source, destination, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    stdin_ours, stdin_theirs = socket.socketpair()
    stdout_ours, stdout_theirs = socket.socketpair()
    child = subprocess.Popen(command, stdin=stdin_theirs, stdout=stdout_theirs)
    stdin_theirs.close()
    stdout_theirs.close()

    def feed():
        with open(source, "rb") as f:
            try:
                stdin_ours.sendall(f.read())
            except OSError:
                pass  # the command stopped reading: its status tells why
        stdin_ours.close()

    feeder = threading.Thread(target=feed)
    feeder.start()
    with open(destination, "wb") as out:
        while chunk := stdout_ours.recv(1 << 16):
            out.write(chunk)
    feeder.join()
    sys.exit(child.wait())


main()
