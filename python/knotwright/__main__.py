"""`python -m knotwright`: the same command line as the `knotwright` console script."""

from knotwright.cli import main

# Only as `python -m knotwright`: a tool that imports every module of the package runs nothing.
if __name__ == "__main__":
    main()
