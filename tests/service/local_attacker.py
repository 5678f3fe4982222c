#!/usr/bin/python3
"""Another local user against a helper's download directory, run under that user's uid.

Squats the staging directory whenever it is missing (a directory of its own, open to
all) and swaps every regular file that appears in it for a symbolic link to TARGET, as
fast as it can, until STOP exists. Prints what it did on exit.
"""

import argparse
import os
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--inbox", required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--stop", required=True)
    parser.add_argument("--ready", required=True, help="written once the inbox was squatted")
    args = parser.parse_args()
    squatted = swapped = 0
    deadline = time.monotonic() + 300
    while not os.path.exists(args.stop) and time.monotonic() < deadline:
        try:
            if not os.path.lexists(args.inbox):
                os.mkdir(args.inbox)
                os.chmod(args.inbox, 0o777)
                squatted += 1
                if squatted == 1:
                    with open(args.ready, "w") as ready:
                        ready.write("squatted\n")
            for name in os.listdir(args.inbox):
                path = os.path.join(args.inbox, name)
                if name.startswith(".swap") or os.path.islink(path) or not os.path.isfile(path):
                    continue
                link = os.path.join(args.inbox, ".swap-" + name)
                os.symlink(args.target, link)
                os.replace(link, path)
                swapped += 1
        except OSError:
            pass  # not ours to touch, or gone meanwhile: try again
    print(f"squatted {squatted} swapped {swapped}")


if __name__ == "__main__":
    main()
