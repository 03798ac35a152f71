#!/usr/bin/python3
"""The same cut as zorvane-cli, done the way an OpenCV user would write it.

Usage: cutout_opencv.py CHARACTER BACKGROUND OUTPUT [TOLERANCE]
Pixels whose exclusive-or difference has a grey level above TOLERANCE keep the character's
colour; all others turn black.
"""
import sys

import cv2


def main():
    if len(sys.argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    character = cv2.imread(sys.argv[1], cv2.IMREAD_COLOR)
    background = cv2.imread(sys.argv[2], cv2.IMREAD_COLOR)
    if character is None or background is None:
        print("cannot read an input", file=sys.stderr)
        return 1
    tolerance = int(sys.argv[4]) if len(sys.argv) == 5 else 0
    diff = cv2.bitwise_xor(character, background)
    grey = cv2.cvtColor(diff, cv2.COLOR_BGR2GRAY)
    _, mask = cv2.threshold(grey, tolerance, 255, cv2.THRESH_BINARY)
    result = cv2.bitwise_and(character, character, mask=mask)
    return 0 if cv2.imwrite(sys.argv[3], result) else 1


if __name__ == "__main__":
    sys.exit(main())
