#!/usr/bin/python3
"""A shift check on the conditions network, with conditions_client: is the server live, what
have its commands done, and what does each folder named hold now. With --store, store a text
first and check that it was stored.

    DIM_BROKER=HOST:PORT DIM_BROKER_USERNAME=reader DIM_BROKER_PASSWORD_FILE=FILE \\
        python3 conditions-check.py /Conditions/Calorimeter/Gain.xml ...
    ... --store START FOLDER TEXT   (as writer)

Exit status: 0 all well, 1 an error, 3 no live server, 4 an update without a final answer.
"""

import argparse
import sys

from conditions_client import Client, ConditionsError, NoAnswer, NotFound, Refused, escaped

# The exit status of each error, the first kind that matches (see the status list above).
EXIT_CODES = ((NotFound, 3), (Refused, 1), (NoAnswer, 4), (ConditionsError, 1))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folders", nargs="*", help="folders whose latest object to show")
    parser.add_argument("--store", nargs=3, metavar=("START", "FOLDER", "TEXT"),
                        help="store TEXT in FOLDER from interval START on, and check it")
    args = parser.parse_args()
    try:
        with Client() as client:
            servers = [s for s in client.servers() if s.name == "COND_DB_INTERFACE"]
            if not servers:
                print("no live conditions server", file=sys.stderr)
                return 3
            status = servers[0].status
            commands = status.get("commands", {})
            print(f"server on {servers[0].host}, up {status.get('uptimeSeconds', '?')} s, "
                  f"{status.get('foldersListed', '?')} folders; commands: "
                  + ", ".join(f"{k} {v}" for k, v in sorted(commands.items())))
            if args.store:
                start, folder, text = int(args.store[0]), args.store[1], args.store[2]
                answer = client.update(start, folder, text,
                                       on_retrying=lambda a: print(a.describe()))
                print(answer.describe())
                if client.show(folder).data != text.encode():
                    print(f"{folder}: the latest text is not the one stored", file=sys.stderr)
                    return 1
            for folder in args.folders:
                latest = client.show(folder)
                print(f"{folder}: from {latest.start}, channel {latest.channel}, inserted "
                      f"{latest.inserted}, {latest.size} bytes, condition "
                      f"{escaped(latest.condition)}")
    except ConditionsError as e:
        print(f"conditions-check: {e}", file=sys.stderr)
        return next(code for kind, code in EXIT_CODES if isinstance(e, kind))
    return 0


if __name__ == "__main__":
    sys.exit(main())
