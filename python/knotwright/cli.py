"""The `knotwright` console script: the in-process command line behind `_cli_execute`."""

import os
import signal
import sys


def _write(stream, data: bytes) -> None:
    if data:
        stream.buffer.write(data)
        stream.buffer.flush()


def _stdout_is_terminal() -> bool:
    try:
        return os.isatty(sys.stdout.fileno())
    except (AttributeError, OSError, ValueError):
        return False


def _report_failure(exc: Exception) -> None:
    # The command itself reports through `_cli_execute`'s result; what lands here is the console
    # script failing around it (the module not loading, memory). One line, never a traceback.
    code = getattr(exc, "code", None)
    text = str(exc) or type(exc).__name__
    line = f"{code}: {text}" if isinstance(code, str) else f"knotwright: {text}"
    try:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    except Exception:
        pass


def main() -> None:
    try:
        from knotwright import _knotwright_rs

        # The arguments as the operating system passed them: a path that is not UTF-8 reaches
        # the command, which answers it with its own error.
        argv = [os.fsencode(arg) for arg in sys.argv]
        code, out, err = _knotwright_rs._cli_execute(
            argv, stdout_is_terminal=_stdout_is_terminal()
        )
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
    except Exception as exc:
        _report_failure(exc)
        sys.exit(1)


if __name__ == "__main__":
    main()
