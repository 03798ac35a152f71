"""Blender's Difference Key node over a list of photo pairs, for the quality benchmark.

Run headless: blender -b --factory-startup --python blender_key.py -- JOBS.txt
JOBS.txt holds one line per pair: PHOTO<TAB>PLATE<TAB>OUTPREFIX. For every tolerance and falloff
of the grid below the matte is written to OUTPREFIX_t<i>_f<j>.png (16-bit grey, linear: the view
transform is Raw, so the matte's values are stored as the node computes them).

The pictures are loaded as Blender loads any PNG (sRGB, keyed in linear light) and the plate goes
into the node's Key Color socket, so each pixel is keyed against the plate's pixel.
"""
import sys

import bpy

TOLERANCES = [0.0, 0.005, 0.01, 0.015, 0.02, 0.03, 0.04, 0.05, 0.065, 0.08, 0.1, 0.12, 0.15, 0.2]
FALLOFFS = [0.0, 0.005, 0.01, 0.02, 0.035, 0.05, 0.08, 0.12, 0.2]


def main():
    jobs_file = sys.argv[sys.argv.index("--") + 1]
    scene = bpy.context.scene
    scene.use_nodes = True
    scene.view_settings.view_transform = "Raw"
    scene.render.use_compositing = True
    r = scene.render
    r.resolution_percentage = 100
    r.image_settings.file_format = "PNG"
    r.image_settings.color_mode = "BW"
    r.image_settings.color_depth = "16"
    r.dither_intensity = 0.0
    tree = scene.node_tree
    for line in open(jobs_file):
        line = line.rstrip("\n")
        if not line:
            continue
        photo_path, plate_path, prefix = line.split("\t")
        for n in list(tree.nodes):
            tree.nodes.remove(n)
        photo = tree.nodes.new("CompositorNodeImage")
        photo.image = bpy.data.images.load(photo_path)
        plate = tree.nodes.new("CompositorNodeImage")
        plate.image = bpy.data.images.load(plate_path)
        key = tree.nodes.new("CompositorNodeDiffMatte")
        comp = tree.nodes.new("CompositorNodeComposite")
        tree.links.new(photo.outputs["Image"], key.inputs[0])  # Image
        tree.links.new(plate.outputs["Image"], key.inputs[1])  # Key Color
        tree.links.new(key.outputs["Matte"], comp.inputs["Image"])
        r.resolution_x, r.resolution_y = photo.image.size[0], photo.image.size[1]
        for i, tol in enumerate(TOLERANCES):
            for j, fo in enumerate(FALLOFFS):
                key.tolerance = tol
                key.falloff = fo
                r.filepath = f"{prefix}_t{i}_f{j}.png"
                bpy.ops.render.render(write_still=True)
        bpy.data.images.remove(photo.image)
        bpy.data.images.remove(plate.image)
        print(f"keyed {photo_path}", flush=True)


main()
