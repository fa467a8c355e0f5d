"""What a native producer's build needs: python -m vestrel --includes."""

import argparse
import sys
import sysconfig

import vestrel


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python -m vestrel", description=__doc__)
    ap.add_argument("--includes", action="store_true",
                    help="the -I flags of Python's and vestrel's headers")
    ap.add_argument("--extension-suffix", action="store_true",
                    help="the file suffix of an extension module for this interpreter")
    ap.add_argument("--example", action="store_true",
                    help="the path of the example producer (producer_example.c)")
    args = ap.parse_args(argv)
    if not (args.includes or args.extension_suffix or args.example):
        ap.print_help()
        return 2
    if args.includes:
        print(f"-I{sysconfig.get_paths()['include']} -I{vestrel.get_include()}")
    if args.extension_suffix:
        print(sysconfig.get_config_var("EXT_SUFFIX"))
    if args.example:
        print(vestrel.get_example())
    return 0


if __name__ == "__main__":
    sys.exit(main())
