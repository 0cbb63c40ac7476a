"""The `knotwright` console script: the in-process command line behind `_cli_execute`."""

import os
import signal
import sys


def _write(stream, data: bytes) -> None:
    if data:
        stream.buffer.write(data)
        stream.buffer.flush()


def main() -> None:
    try:
        from knotwright import _knotwright_rs

        code, out, err = _knotwright_rs._cli_execute(list(sys.argv))
        try:
            _write(sys.stdout, out)
        except BrokenPipeError:
            # A reader that went away (`| head`): nothing more can be printed, and the
            # interpreter's own flush at exit must not complain either.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
            _write(sys.stderr, err)
            sys.exit(1)
        _write(sys.stderr, err)
        sys.exit(code)
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        sys.exit(130)


if __name__ == "__main__":
    main()
