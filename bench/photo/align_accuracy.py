#!/usr/bin/python3
"""How precisely the photo mode measures a known motion of the plate on large pairs.

Usage: align_accuracy.py CLI [WORKDIR] [COUNT]   (default: a temporary folder, 6 pairs)
Each pair is 6000 x 4000, JPEG 90: a scikit-image picture scaled up with fine band-limited detail
added (an upscaled picture alone has too little to align on, a real photograph has more), a flat
figure in front, noise sigma 2 in each picture, the photo 2 % brighter, and the plate moved by a
known shift (up to 3 px), turn (up to 0.3 degrees) and scale (up to 0.3 %) about its centre.
Prints the motion `zorvane-cli --photo -v` reports against the truth, and the largest errors.
"""
import os
import re
import subprocess
import sys
import tempfile

import cv2
import numpy as np

DATA = '/usr/lib/python3/dist-packages/skimage/data/'
SCENES = ['astronaut.png', 'coffee.png', 'chelsea.png', 'rocket.jpg']


def make_pair(seed, out, w=6000, h=4000):
    rng = np.random.default_rng(seed)
    scene = cv2.resize(cv2.imread(DATA + SCENES[seed % len(SCENES)]), (w, h),
                       interpolation=cv2.INTER_CUBIC).astype(np.float32)
    detail = cv2.GaussianBlur(rng.normal(0, 1, (h // 2, w // 2)).astype(np.float32), (0, 0), 1.0)
    detail = cv2.resize(detail, (w, h), interpolation=cv2.INTER_CUBIC)
    scene += (detail * (12 / detail.std()))[..., None]
    dx, dy = rng.uniform(-3, 3, 2)
    turn = rng.uniform(-0.3, 0.3)
    scale = 1 + rng.uniform(-0.003, 0.003)
    m = cv2.getRotationMatrix2D(((w - 1) / 2, (h - 1) / 2), turn, scale)
    m[0, 2] += dx
    m[1, 2] += dy
    plate = cv2.warpAffine(scene, m, (w, h), flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_REFLECT)
    alpha = np.zeros((h, w), np.uint8)
    cv2.ellipse(alpha, (w // 2, h // 2), (w // 6, h // 4), 0, 0, 360, 255, -1)
    a = (alpha.astype(np.float32) / 255)[..., None]
    photo = (a * np.full_like(scene, 90) + (1 - a) * scene) * 1.02 + rng.normal(0, 2, scene.shape)
    plate += rng.normal(0, 2, scene.shape)
    q = [cv2.IMWRITE_JPEG_QUALITY, 90]
    cv2.imwrite(os.path.join(out, 'photo.jpg'), np.clip(photo, 0, 255).astype(np.uint8), q)
    cv2.imwrite(os.path.join(out, 'plate.jpg'), np.clip(plate, 0, 255).astype(np.uint8), q)
    # The tool reports the turn with the opposite sign (plate coordinates from photo ones).
    return dx, dy, -turn, scale


def main():
    cli = sys.argv[1]
    work = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp()
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    os.makedirs(work, exist_ok=True)
    worst = [0.0, 0.0]
    print('seed  truth dx dy turn scale            measured dx dy turn scale')
    for seed in range(1, count + 1):
        truth = make_pair(seed, work)
        out = os.path.join(work, 'out.png')
        if os.path.exists(out):
            os.remove(out)
        run = subprocess.run([cli, '--photo', '-v', '-b', os.path.join(work, 'plate.jpg'), '-o', out,
                              os.path.join(work, 'photo.jpg')],
                             capture_output=True, text=True, check=True)
        m = re.search(r'aligned: dx (\S+) dy (\S+) rot (\S+) deg scale (\S+)', run.stderr)
        got = tuple(float(v) for v in m.groups())
        shift = max(abs(got[0] - truth[0]), abs(got[1] - truth[1]))
        worst = [max(worst[0], shift), max(worst[1], abs(got[2] - truth[2]))]
        print('%4d  %6.2f %6.2f %6.3f %.4f    %6.2f %6.2f %6.3f %.4f   shift off %.3f px' %
              ((seed,) + truth + got + (shift,)))
    print('largest error: shift %.3f px, turn %.4f deg' % tuple(worst))
    return 0


if __name__ == '__main__':
    sys.exit(main())
