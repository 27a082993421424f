"""An independent reader of the images the encoder writes, for the tests.

  image_check.py inspect FILE       prints a JSON object describing FILE
  image_check.py resize RAW W H w h OUT
                                    resizes raw RGBA pixels with Pillow's
                                    bilinear (triangle) filter into OUT
"""
import json
import sys

from PIL import Image


def inspect(path):
    im = Image.open(path)
    im.load()
    out = {
        "format": im.format,
        "mode": im.mode,
        "width": im.size[0],
        "height": im.size[1],
        "progressive": bool(im.info.get("progressive") or im.info.get("progression")),
        "interlace": im.info.get("interlace", 0),
    }
    if im.format == "JPEG":
        out["jfif_unit"] = im.info.get("jfif_unit")
        out["jfif_density"] = list(im.info.get("jfif_density", ()))
        out["sampling"] = [[h, v] for (_, h, v, _) in im.layer]
        out["tables"] = {str(k): list(v) for k, v in im.quantization.items()}
    pixels = im.convert("RGBA").tobytes()
    out["rgba"] = pixels.hex()
    print(json.dumps(out))


def resize(raw, w, h, ow, oh, dst):
    with open(raw, "rb") as f:
        data = f.read()
    im = Image.frombytes("RGBA", (w, h), data)
    with open(dst, "wb") as f:
        f.write(im.resize((ow, oh), Image.BILINEAR).tobytes())


if __name__ == "__main__":
    if sys.argv[1] == "inspect":
        inspect(sys.argv[2])
    elif sys.argv[1] == "resize":
        a = sys.argv
        resize(a[2], int(a[3]), int(a[4]), int(a[5]), int(a[6]), a[7])
    else:
        sys.exit("unknown command")
