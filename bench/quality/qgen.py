#!/usr/bin/python3
"""Photo pairs with exact ground-truth alpha, for the quality benchmark.

Each case is a folder holding
  photo.png    the composite, degraded (8-bit RGB, lossless container after the degradation)
  plate.png    the background alone, degraded on its own (8-bit RGB)
  alpha.png    the true alpha of the figure in the photo's frame (16-bit grey, 0..65535)
  strands.png  pixels that are strand and not body: strand layer coverage >= 0.5 (0/255)
  near.png     pixels of the part whose colour is a few levels off the background (0/255)
  hole.png     pixels of the hole through the body that show the background (0/255)
  meta.json    what was drawn and how it was degraded

The scene depends on the seed only, so that one seed shows the same figure under every
degradation; the degradation's own randomness depends on seed and degradation.

Backgrounds and figure textures are real photographs read at run time from scikit-image's data
folder (Debian's python3-skimage); nothing of them is stored in the repository.

The figure is rendered at SS x SS supersampling in binary sub-pixels and averaged down, so that
the truth alpha is the exact coverage and the photo obeys I = alpha F + (1 - alpha) B exactly
(before degradation): a body (a smooth blob), a hole through it, a part whose colour follows the
background behind it within a few levels, and hundreds of curved strands 1 to 3 px wide that
taper and are partly transparent (hair).

Usage: qgen.py OUTDIR [--seeds 0,1,2] [--degradations a,b] [--size 640x480]
"""
import argparse
import hashlib
import json
import os
import sys

import cv2
import numpy as np

SS = 4  # supersampling factor per axis

DATA_DIR = "/usr/lib/python3/dist-packages/skimage/data"


def data_dir():
    try:
        import skimage.data  # noqa: F401  (only to find the folder)
        return os.path.dirname(skimage.data.__file__)
    except ImportError:
        return DATA_DIR


# Colour photographs used as backgrounds (and as textures); grey photographs used as textures,
# tinted. Names of files in scikit-image's data folder.
# The first seeds take them in this order: everyday scenes first, then a dark sky, a microscope
# slide, the stereo pair's other view, and the unusual ones.
BACKGROUNDS = ["astronaut.png", "chelsea.png", "coffee.png", "motorcycle_left.png",
               "rocket.jpg", "ihc.png", "motorcycle_right.png", "retina.jpg",
               "hubble_deep_field.jpg", "color.png"]
GREY_TEXTURES = ["brick.png", "grass.png", "gravel.png", "camera.png", "moon.png", "coins.png",
                 "cell.png"]

DEGRADATIONS = ["screenshot", "noise2", "noise5", "jpeg85", "exposure", "shift1", "shift3",
                "turn02", "shadow", "tripod"]
# On request only (--degradations): shadows that a faint dark part of the figure could be taken
# for, to check that the photo mode tells them apart: a fainter one with a harder edge, and a
# faint soft one under the tripod case's noise and compression.
EXTRA_DEGRADATIONS = ["shadow_sharp", "shadow_tripod"]
# On request only as well: each harder than any case above, to check that the photo mode holds
# beyond what it was measured on. The plate turned by the most the alignment is built for (1°)
# and scaled by 1 % off a fractional move; noise of a dim high-ISO shot (σ 8); a JPEG of
# quality 70; an exposure 10 % up with a 2-4 % cast; and a hand-held pair (σ 2, JPEG 85, 6 %
# exposure with a cast, the plate moved 0.6 px and 0.4 px, turned 0.5° and scaled 0.5 %).
STRESS_DEGRADATIONS = ["turn1_scale1", "noise8", "jpeg70", "exposure10", "handheld"]
# Both pictures' own noise, the JPEG quality of both, and the photo's exposure (the cast's least
# and largest share on blue and red, the gain), by degradation.
NOISE_SIGMA = {"noise2": 2.0, "noise5": 5.0, "noise8": 8.0}
JPEG_QUALITY = {"jpeg85": 85, "jpeg70": 70}
EXPOSURE = {"exposure": (0.01, 0.02, 1.04), "exposure10": (0.02, 0.04, 1.10)}

BG_SS = 2  # the background scene's resolution, in picture pixels per axis
MARGIN = 8  # background border kept beyond the frame so that a moved plate has no empty edge


def rng_for(*parts):
    digest = hashlib.sha256("/".join(str(p) for p in parts).encode()).digest()
    return np.random.default_rng(int.from_bytes(digest[:8], "little"))


def load_photo(name):
    path = os.path.join(data_dir(), name)
    img = cv2.imread(path, cv2.IMREAD_COLOR)
    if img is None:
        raise SystemExit(f"cannot read {path}: install python3-skimage (scripts/setup.sh bench)")
    return img


def cover_crop(img, w, h, rng):
    """Scales img to cover w x h, then crops a random window; random mirror."""
    ih, iw = img.shape[:2]
    scale = max(w / iw, h / ih) * rng.uniform(1.0, 1.25)
    nw, nh = max(w, int(round(iw * scale))), max(h, int(round(ih * scale)))
    interp = cv2.INTER_AREA if scale < 1 else cv2.INTER_CUBIC
    big = cv2.resize(img, (nw, nh), interpolation=interp)
    x0 = int(rng.integers(0, nw - w + 1))
    y0 = int(rng.integers(0, nh - h + 1))
    out = big[y0:y0 + h, x0:x0 + w]
    if rng.random() < 0.5:
        out = out[:, ::-1]
    return np.ascontiguousarray(out)


def blob_polygon(cx, cy, radius, rng, harmonics=5, wobble=0.22, n=720):
    """A smooth closed outline: radius modulated by a few low harmonics."""
    t = np.linspace(0, 2 * np.pi, n, endpoint=False)
    r = np.ones_like(t)
    for k in range(2, 2 + harmonics):
        r += rng.uniform(-1, 1) * wobble / (k - 1) * np.cos(k * t + rng.uniform(0, 2 * np.pi))
    r = np.clip(r, 0.55, 1.6) * radius
    return np.stack([cx + r * np.cos(t), cy + r * np.sin(t)], axis=1), t, r


def fill_hr(shape_hr, poly):
    """Binary sub-pixel mask of a polygon given in full-resolution pixel coordinates."""
    mask = np.zeros(shape_hr, np.uint8)
    pts = np.round(poly * SS * 16).astype(np.int32)  # 4 bits of sub-position
    cv2.fillPoly(mask, [pts], 1, lineType=cv2.LINE_8, shift=4)
    return mask


def down(a):
    """Block mean over SS x SS sub-pixels (exact coverage)."""
    h, w = a.shape[0] // SS, a.shape[1] // SS
    if a.ndim == 2:
        return a.reshape(h, SS, w, SS).mean(axis=(1, 3))
    return a.reshape(h, SS, w, SS, a.shape[2]).mean(axis=(1, 3))


def up(a):
    """Each pixel repeated over its SS x SS sub-pixels."""
    return np.repeat(np.repeat(a, SS, axis=0), SS, axis=1)


def texture(rng, w, h, exclude):
    """A figure texture: a colour photograph or a tinted grey one, float 0..255 BGR."""
    if rng.random() < 0.5:
        names = [n for n in BACKGROUNDS if n != exclude]
        img = cover_crop(load_photo(names[rng.integers(len(names))]), w, h, rng).astype(np.float32)
        # pull towards a random hue so that figures differ from their source photographs
        tint = rng.uniform(0.5, 1.3, 3).astype(np.float32)
        img = np.clip(img * tint, 0, 255)
    else:
        name = GREY_TEXTURES[rng.integers(len(GREY_TEXTURES))]
        g = cover_crop(load_photo(name), w, h, rng).astype(np.float32).mean(axis=2, keepdims=True)
        tint = rng.uniform(0.3, 1.2, 3).astype(np.float32)
        offset = rng.uniform(0, 60, 3).astype(np.float32)
        img = np.clip(g * tint + offset, 0, 255)
    return img


def bezier(p0, p1, p2, p3, n):
    t = np.linspace(0, 1, n)[:, None]
    return ((1 - t) ** 3) * p0 + 3 * ((1 - t) ** 2) * t * p1 + 3 * (1 - t) * t * t * p2 + t ** 3 * p3


def render_scene(seed, w, h):
    """Renders the clean scene of one seed.

    Returns a dict with the background scene (BG_SS (h + 2 MARGIN) x BG_SS (w + 2 MARGIN),
    float BGR), the
    premultiplied foreground P, alpha, the strand layer's coverage, the near part's colour
    offset and masks, and a description.
    """
    rng = rng_for("scene", seed)
    bg_name = BACKGROUNDS[seed % len(BACKGROUNDS)] if seed < len(BACKGROUNDS) else \
        BACKGROUNDS[rng.integers(len(BACKGROUNDS))]
    # the scene behind the figure, at BG_SS times the picture's resolution: the photo's
    # background and every plate are box-filtered views of it, so a moved or turned plate is as
    # sharp as the photo and only the camera's pose differs
    big = cover_crop(load_photo(bg_name), BG_SS * (w + 2 * MARGIN), BG_SS * (h + 2 * MARGIN),
                     rng).astype(np.float32)
    tex = texture(rng, w, h, bg_name)

    hh, ww = h * SS, w * SS
    m = min(w, h)
    radius = rng.uniform(0.17, 0.26) * m
    cx = rng.uniform(0.38, 0.62) * w
    cy = rng.uniform(0.45, 0.62) * h
    body_poly, t, r = blob_polygon(cx, cy, radius, rng)
    body = fill_hr((hh, ww), body_poly)
    # a second lobe (shoulder, arm) joined to the first, for a less round outline
    ang = rng.uniform(0, 2 * np.pi)
    lobe_poly, _, _ = blob_polygon(cx + 0.8 * radius * np.cos(ang), cy + 0.8 * radius * np.sin(ang),
                                   radius * rng.uniform(0.45, 0.65), rng, wobble=0.15)
    body |= fill_hr((hh, ww), lobe_poly)

    # strands grow from a sector of the outline; the near-colour part reaches out on the
    # opposite side, so that hair does not hide it
    sector_mid = rng.uniform(0, 2 * np.pi)
    sector = rng.uniform(0.35, 0.6) * np.pi  # half width
    nang = sector_mid + np.pi + rng.uniform(-0.3, 0.3)
    nd = radius * rng.uniform(1.05, 1.25)
    near_poly, _, _ = blob_polygon(cx + nd * np.cos(nang), cy + nd * np.sin(nang),
                                   radius * rng.uniform(0.38, 0.5), rng, wobble=0.12)
    near = fill_hr((hh, ww), near_poly) & (1 - body)
    levels = rng.uniform(3, 6, 3) * rng.choice([-1, 1], 3)
    near_offset = levels.astype(np.float32)  # per channel, in 8-bit levels

    # the hole: a blob well inside the body (inside its smallest radius)
    rmin = r.min()
    hr_ = rmin * rng.uniform(0.16, 0.24)
    hang = rng.uniform(0, 2 * np.pi)
    hd = rmin * rng.uniform(0.2, 0.45)
    hole_poly, _, _ = blob_polygon(cx + hd * np.cos(hang), cy + hd * np.sin(hang), hr_, rng,
                                   wobble=0.1)
    hole = fill_hr((hh, ww), hole_poly)
    body &= (1 - hole)
    near &= (1 - hole)

    # strands: roots along a sector of the body's outline, growing outwards, bending, tapering
    n_strands = int(rng.integers(150, 700))
    hair_base = rng.uniform(10, 245, 3)
    bins = 6
    opac = np.linspace(0.45, 1.0, bins)
    strand_masks = [np.zeros((hh, ww), np.uint8) for _ in range(bins)]
    strand_cols = [np.zeros((hh, ww, 3), np.uint8) for _ in range(bins)]
    for _ in range(n_strands):
        a0 = sector_mid + rng.uniform(-sector, sector)
        idx = int(((a0 % (2 * np.pi)) / (2 * np.pi)) * len(t)) % len(t)
        root = body_poly[idx]
        normal = np.array([np.cos(a0), np.sin(a0)])
        d = normal * np.cos(rng.uniform(-0.7, 0.7)) + \
            np.array([-normal[1], normal[0]]) * np.sin(rng.uniform(-0.7, 0.7))
        length = rng.uniform(0.35, 1.0) * radius
        bend = rng.uniform(-1.0, 1.0)
        rot = np.array([[np.cos(bend), -np.sin(bend)], [np.sin(bend), np.cos(bend)]])
        d2 = rot @ d
        p0 = root - d * 3.0
        p1 = p0 + d * length / 3
        p2 = p1 + d2 * length / 3
        p3 = p2 + (rot @ d2) * length / 3
        pts = bezier(p0, p1, p2, p3, 28)
        w0 = rng.uniform(1.0, 3.0)
        widths = w0 * np.linspace(1.0, rng.uniform(0.35, 0.7), len(pts) - 1)
        b = int(rng.integers(bins))
        col = np.clip(hair_base * rng.uniform(0.75, 1.25) + rng.normal(0, 8, 3), 0, 255)
        col_t = tuple(int(round(c)) for c in col)
        hp = np.round((pts * SS) * 16).astype(np.int64)
        for k in range(len(pts) - 1):
            th = max(1, int(round(widths[k] * SS)))
            a = (int(hp[k, 0]), int(hp[k, 1]))
            e = (int(hp[k + 1, 0]), int(hp[k + 1, 1]))
            cv2.line(strand_masks[b], a, e, 1, th, cv2.LINE_8, 4)
            cv2.line(strand_cols[b], a, e, col_t, th, cv2.LINE_8, 4)

    # composite at sub-pixel resolution: body and near part opaque, strands over them
    bg_hr = up(plate_view(big, w, h))
    tex_hr = up(tex)
    base = (body | near).astype(np.float32)
    p = tex_hr * body[..., None] + (bg_hr + near_offset) * near[..., None]
    alpha = base.copy()
    strand_keep = np.ones((hh, ww), np.float32)
    for b in range(bins):
        sm = strand_masks[b].astype(np.float32) * opac[b]
        p = p * (1 - sm[..., None]) + strand_cols[b].astype(np.float32) * sm[..., None]
        alpha = alpha * (1 - sm) + sm
        strand_keep *= (1 - sm)
    del bg_hr, tex_hr

    body_cov = down(body.astype(np.float32))
    near_cov = down(near.astype(np.float32))
    hole_cov = down(hole.astype(np.float32))
    strand_cov = down(1 - strand_keep)
    scene = {
        "big": big,
        "P": down(p),
        "alpha": down(alpha),
        "strand_cov": strand_cov,
        "strands": (strand_cov >= 0.5) & (body_cov + near_cov < 0.5),
        "near": (near_cov >= 0.75) & (body_cov == 0) & (strand_cov == 0),
        "near_offset": near_offset,
        "hole": (hole_cov >= 0.75) & (strand_cov < 0.1),
        "desc": {
            "seed": seed, "size": [w, h], "background": bg_name,
            "strands": n_strands, "hair_colour_bgr": [round(float(c)) for c in hair_base],
            "near_offset_levels_bgr": [round(float(c), 2) for c in near_offset],
            "body_radius_px": round(float(radius), 1),
        },
    }
    return scene


JPEG_SAMPLINGS = ("420", "444")


def jpeg(img8, quality, sampling="420"):
    """img8 coded and decoded as a JPEG of the given quality. Sampling "420" (the default, what
    cameras write): the colour at half resolution, as OpenCV codes it; "444": the colour at full
    resolution (coded with Pillow: OpenCV's Python binding here cannot ask for it; Pillow with
    4:2:0 gives the same pixels as OpenCV)."""
    if sampling == "420":
        ok, buf = cv2.imencode(".jpg", img8, [cv2.IMWRITE_JPEG_QUALITY, int(quality)])
        assert ok
        return cv2.imdecode(buf, cv2.IMREAD_COLOR)
    import io

    from PIL import Image

    buf = io.BytesIO()
    Image.fromarray(np.ascontiguousarray(img8[..., ::-1])).save(
        buf, format="JPEG", quality=int(quality), subsampling=0)
    rgb = np.array(Image.open(io.BytesIO(buf.getvalue())).convert("RGB"))
    return np.ascontiguousarray(rgb[..., ::-1])


def to8(f):
    return np.clip(np.round(f), 0, 255).astype(np.uint8)


def box_down(a, f):
    h, w = a.shape[0] // f, a.shape[1] // f
    return a[:h * f, :w * f].reshape(h, f, w, f, -1).mean(axis=(1, 3))


def plate_view(big, w, h, dx=0.0, dy=0.0, deg=0.0, scale=1.0):
    """The background as a camera moved by (dx, dy) px, turned by deg degrees and zoomed out by
    scale (the scene's pixels per picture pixel) about the frame's centre sees it: a view of the
    BG_SS-times scene, box-filtered to the picture's size.

    Whole-pixel moves without a turn are exact crops; a turn resamples the fine scene bicubically
    before the box filter, so the plate stays about as sharp as the photo."""
    f = BG_SS
    if deg == 0.0 and scale == 1.0 and float(dx).is_integer() and float(dy).is_integer():
        x0, y0 = f * (MARGIN + int(dx)), f * (MARGIN + int(dy))
        return box_down(big[y0:y0 + f * h, x0:x0 + f * w], f)
    c, s = np.cos(np.radians(deg)), np.sin(np.radians(deg))
    rot = scale * np.array([[c, -s], [s, c]])
    centre = np.array([(w - 1) / 2, (h - 1) / 2])
    shift = np.array([dx + MARGIN, dy + MARGIN], np.float64)
    # picture pixel x -> scene x' = R (x - centre) + centre + shift; fine pixel u <-> x = (u - o) / f
    # with o = (f - 1) / 2, so u' = R u + f (centre + shift - R centre) + o - R o
    o = np.array([(f - 1) / 2, (f - 1) / 2])
    t = f * (centre + shift - rot @ centre) + o - rot @ o
    m = np.hstack([rot, t[:, None]])
    fine = cv2.warpAffine(big, m, (f * w, f * h), flags=cv2.INTER_CUBIC | cv2.WARP_INVERSE_MAP,
                          borderMode=cv2.BORDER_REFLECT)
    return box_down(fine, f)


def unit_shift(rng, n):
    """A whole-pixel move of n px along a random axis and sign."""
    axis = int(rng.integers(2))
    sign = int(rng.choice([-1, 1]))
    return (sign * n, 0) if axis == 0 else (0, sign * n)


def camera(photo, plate, rng, exposure, sigma, quality, jpeg_sampling):
    """A camera's pair: the photo's exposure drifted with a cast (the cast's least and largest
    share on blue and red, the gain), then each picture's own noise and its own JPEG. Returns
    photo, plate and the gain."""
    least, most, level = exposure
    cast = 1 + rng.uniform(least, most, 3) * rng.choice([-1, 1], 3)
    gain = level * cast
    photo = photo * gain
    photo = photo + rng.normal(0, sigma, photo.shape)
    plate = plate + rng.normal(0, sigma, plate.shape)
    return jpeg(to8(photo), quality, jpeg_sampling), jpeg(to8(plate), quality, jpeg_sampling), gain


def make_case(scene, degradation, seed, jpeg_sampling="420"):
    """Applies one degradation; returns photo8, plate8 and the parameters used."""
    rng = rng_for("degrade", degradation, seed)
    big = scene["big"]
    w, h = scene["desc"]["size"]
    bg = plate_view(big, w, h)
    alpha = scene["alpha"][..., None]
    params = {"degradation": degradation}
    if jpeg_sampling != "420":
        params["jpeg_sampling"] = jpeg_sampling  # the default is left unsaid, as before it was

    photo_bg = bg
    if degradation in ("shadow", "shadow_sharp", "shadow_tripod"):
        dist = rng.uniform(15, 40)
        ang = rng.uniform(0.25, 0.75) * np.pi  # down-ish, as from a light above
        sx, sy = dist * np.cos(ang), dist * np.sin(ang)
        sigma = rng.uniform(10, 20)
        strength = rng.uniform(0.2, 0.35)
        if degradation == "shadow_sharp":  # a fainter shadow with a harder edge
            sigma, strength = rng.uniform(3, 7), rng.uniform(0.08, 0.2)
        elif degradation == "shadow_tripod":  # a faint soft shadow, then the tripod's noise
            sigma, strength = rng.uniform(6, 12), rng.uniform(0.1, 0.25)
        mask = cv2.warpAffine(scene["alpha"].astype(np.float32),
                              np.float32([[1, 0, sx], [0, 1, sy]]), (w, h))
        mask = cv2.GaussianBlur(mask, (0, 0), sigma)
        photo_bg = bg * (1 - strength * mask)[..., None]
        params.update(shadow_offset_px=[round(sx, 1), round(sy, 1)], shadow_sigma=round(sigma, 1),
                      shadow_strength=round(strength, 3))

    # the near part is figure: the shadow falls on the background only, so the part stays a few
    # levels off the plate, whatever the shadow does around it
    photo = scene["P"] + (1 - alpha) * photo_bg
    plate = bg.copy()

    if degradation in NOISE_SIGMA:
        sigma = NOISE_SIGMA[degradation]
        photo = photo + rng.normal(0, sigma, photo.shape)
        plate = plate + rng.normal(0, sigma, plate.shape)
        params["noise_sigma"] = sigma
    elif degradation in JPEG_QUALITY:
        quality = JPEG_QUALITY[degradation]
        photo = jpeg(to8(photo), quality, jpeg_sampling)
        plate = jpeg(to8(plate), quality, jpeg_sampling)
        params["jpeg_quality"] = quality
    elif degradation in EXPOSURE:
        least, most, exposure = EXPOSURE[degradation]
        cast = 1 + rng.uniform(least, most, 3) * rng.choice([-1, 1], 3)
        cast[1] = 1.0
        gain = exposure * cast
        photo = photo * gain
        params["gain_bgr"] = [round(float(g), 4) for g in gain]
    elif degradation in ("shift1", "shift3"):
        n = 1 if degradation == "shift1" else 3
        dx, dy = unit_shift(rng, n)
        plate = plate_view(big, w, h, dx, dy)
        params["plate_shift_px"] = [dx, dy]
    elif degradation == "turn02":
        deg = 0.2 * float(rng.choice([-1, 1]))
        plate = plate_view(big, w, h, 0, 0, deg)
        params["plate_turn_deg"] = deg
    elif degradation == "tripod":
        dx, dy = unit_shift(rng, 1)
        deg = 0.2 * float(rng.choice([-1, 1]))
        plate = plate_view(big, w, h, dx, dy, deg)
        photo, plate, gain = camera(photo, plate, rng, (0.005, 0.01, 1.02), 3.0, 90, jpeg_sampling)
        params.update(plate_shift_px=[dx, dy], plate_turn_deg=deg, noise_sigma=3.0,
                      jpeg_quality=90, gain_bgr=[round(float(g), 4) for g in gain])
    elif degradation == "turn1_scale1":
        dx, dy = rng.uniform(-0.5, 0.5, 2)
        deg = 1.0 * float(rng.choice([-1, 1]))
        scale = 1 + 0.01 * float(rng.choice([-1, 1]))
        plate = plate_view(big, w, h, dx, dy, deg, scale)
        params.update(plate_shift_px=[round(float(dx), 3), round(float(dy), 3)],
                      plate_turn_deg=deg, plate_scale=scale)
    elif degradation == "handheld":
        dx, dy = 0.6 * float(rng.choice([-1, 1])), 0.4 * float(rng.choice([-1, 1]))
        deg = 0.5 * float(rng.choice([-1, 1]))
        scale = 1 + 0.005 * float(rng.choice([-1, 1]))
        plate = plate_view(big, w, h, dx, dy, deg, scale)
        photo, plate, gain = camera(photo, plate, rng, (0.01, 0.02, 1.06), 2.0, 85, jpeg_sampling)
        params.update(plate_shift_px=[dx, dy], plate_turn_deg=deg, plate_scale=scale,
                      noise_sigma=2.0, jpeg_quality=85, gain_bgr=[round(float(g), 4) for g in gain])
    elif degradation == "shadow_tripod":
        photo = photo + rng.normal(0, 3.0, photo.shape)
        plate = plate + rng.normal(0, 3.0, plate.shape)
        photo = jpeg(to8(photo), 90, jpeg_sampling)
        plate = jpeg(to8(plate), 90, jpeg_sampling)
        params.update(noise_sigma=3.0, jpeg_quality=90)
    elif degradation not in ("screenshot", "shadow", "shadow_sharp"):
        raise ValueError(f"unknown degradation {degradation}")
    return to8(photo), to8(plate), params


def write_case(outdir, scene, degradation, seed, jpeg_sampling="420"):
    photo, plate, params = make_case(scene, degradation, seed, jpeg_sampling)
    os.makedirs(outdir, exist_ok=True)
    cv2.imwrite(os.path.join(outdir, "photo.png"), photo)
    cv2.imwrite(os.path.join(outdir, "plate.png"), plate)
    a16 = np.clip(np.round(scene["alpha"] * 65535), 0, 65535).astype(np.uint16)
    cv2.imwrite(os.path.join(outdir, "alpha.png"), a16)
    for name in ("strands", "near", "hole"):
        cv2.imwrite(os.path.join(outdir, name + ".png"), scene[name].astype(np.uint8) * 255)
    meta = dict(scene["desc"])
    meta.update(params)
    meta["strand_pixels"] = int(scene["strands"].sum())
    meta["near_pixels"] = int(scene["near"].sum())
    meta["hole_pixels"] = int(scene["hole"].sum())
    with open(os.path.join(outdir, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)


def case_name(degradation, seed):
    return f"{degradation}-s{seed}"


def generate(outdir, seeds, degradations, w, h, log=print, jpeg_sampling="420"):
    names = []
    for seed in seeds:
        scene = render_scene(seed, w, h)
        for deg in degradations:
            name = case_name(deg, seed)
            write_case(os.path.join(outdir, name), scene, deg, seed, jpeg_sampling)
            names.append(name)
        log(f"seed {seed}: {scene['desc']['background']}, {scene['desc']['strands']} strands, "
            f"{len(degradations)} cases")
    return names


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("outdir")
    ap.add_argument("--seeds", default="0,1,2")
    ap.add_argument("--degradations", default=",".join(DEGRADATIONS))
    ap.add_argument("--size", default="640x480")
    ap.add_argument("--jpeg-sampling", default="420", choices=JPEG_SAMPLINGS)
    a = ap.parse_args()
    w, h = (int(v) for v in a.size.lower().split("x"))
    seeds = [int(s) for s in a.seeds.split(",") if s != ""]
    degs = [d for d in a.degradations.split(",") if d]
    for d in degs:
        if d not in DEGRADATIONS + EXTRA_DEGRADATIONS + STRESS_DEGRADATIONS:
            known = ", ".join(DEGRADATIONS + EXTRA_DEGRADATIONS + STRESS_DEGRADATIONS)
            print(f"unknown degradation '{d}' (known: {known})", file=sys.stderr)
            return 2
    generate(a.outdir, seeds, degs, w, h, jpeg_sampling=a.jpeg_sampling)
    return 0


if __name__ == "__main__":
    sys.exit(main())
