#!/usr/bin/env python3
"""A plain page-like client for orv_bench_largeoutput: starts PROGRAM on two
pipes, sends the prelude's calls (answering the host's "extensionID"
directive), then the timed call, and reads every chunk of its response whole
and parses it with json.loads before confirming it. Prints one JSON line:
the call to the last chunk, the first chunk to the last, and the program's
processor time for the call (after a settling call when one is given).

  largeoutput_client.py CALL [--prelude FILE] [--settle CALL] [--ready]
                        [--extension ID] -- PROGRAM [ARG ...]
CALL and the --settle CALL are files holding one message's text; the prelude
file holds one message a line. --ready waits for the echo host's "ready"
frame before the clock starts.
"""
import json
import os
import struct
import subprocess
import sys
import time


def send(pipe, text):
    data = text.encode() if isinstance(text, str) else text
    pipe.write(struct.pack('<I', len(data)) + data)
    pipe.flush()


def receive(pipe):
    head = pipe.read(4)
    if len(head) < 4:
        raise SystemExit('the program closed its pipe')
    (size,) = struct.unpack('<I', head)
    data = pipe.read(size)
    if len(data) < size:
        raise SystemExit('the program closed its pipe inside a frame')
    return data


def confirm(pipe, chunk):
    send(pipe, json.dumps({'id': chunk['id'], 'type': 'confirm',
                           'number': chunk['number'], 'length': chunk['length']}))


def answer_call(proc, text, extension):
    """Sends a small call and confirms its one chunk."""
    send(proc.stdin, text)
    while True:
        message = json.loads(receive(proc.stdout))
        if message.get('type') == 'directive':
            send(proc.stdin, json.dumps({'type': 'directive',
                                         'content': {'extensionID': extension}}))
            continue
        if message.get('type') != 'response' or message.get('length') != 1:
            raise SystemExit('unexpected answer: ' + json.dumps(message)[:300])
        confirm(proc.stdin, message)
        return


def cpu(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    tick = os.sysconf('SC_CLK_TCK')
    return int(fields[11]) / tick, int(fields[12]) / tick


def main(argv):
    split = argv.index('--')
    options, program = argv[1:split], argv[split + 1:]
    call = open(options[0]).read()
    prelude, settle, ready, extension = [], None, False, 'benchextension'
    i = 1
    while i < len(options):
        if options[i] == '--prelude':
            prelude = [line for line in open(options[i + 1]).read().splitlines() if line]
            i += 2
        elif options[i] == '--settle':
            settle = open(options[i + 1]).read()
            i += 2
        elif options[i] == '--extension':
            extension = options[i + 1]
            i += 2
        elif options[i] == '--ready':
            ready = True
            i += 1
        else:
            raise SystemExit('unknown option ' + options[i])

    # Buffered: a read of a frame's size returns the whole frame.
    proc = subprocess.Popen(program, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    for text in prelude:
        answer_call(proc, text, extension)
    if ready and json.loads(receive(proc.stdout)).get('type') != 'ready':
        raise SystemExit('no ready frame')
    user0, system0 = cpu(proc.pid)
    start = time.monotonic()
    send(proc.stdin, call)
    first = None
    content = 0
    while True:
        chunk = json.loads(receive(proc.stdout))
        now = time.monotonic()
        if first is None:
            first = now
        if chunk.get('type') != 'response':
            raise SystemExit('unexpected answer: ' + json.dumps(chunk)[:300])
        content += len(chunk['content'])
        confirm(proc.stdin, chunk)
        if chunk['number'] == chunk['length']:
            last = now
            break
    if settle:
        answer_call(proc, settle, extension)
    user1, system1 = cpu(proc.pid)
    send(proc.stdin, '{"type":"directive","content":"close"}')
    proc.stdin.close()
    proc.wait(timeout=60)
    print(json.dumps({'seconds': last - start, 'stream': last - first,
                      'user': user1 - user0 if settle else 0,
                      'system': system1 - system0 if settle else 0,
                      'content': content}))


if __name__ == '__main__':
    main(sys.argv)
