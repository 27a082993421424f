#!/usr/bin/python3
"""The window that scripts/demo shows on its Xvfb desktop: what machine the
desktop is on, its kernel and the time, in a light window of 486x266 pixels
at +600+120 (right of the launcher window, which opens at the top left), so
that the operator's picture shows both. A Tk window rather than a terminal
emulator: installing one would make it the machine's default terminal."""

import os
import platform
import time
import tkinter as tk

root = tk.Tk()
root.title("ZedeVIV demo")
root.overrideredirect(True)
root.geometry("486x266+600+120")
root.configure(bg="#fdf6e3")
lines = [f"ZedeVIV demo desktop on {platform.node()}", "",
         " ".join(os.uname()), "", time.strftime("%a %d %b %Y %H:%M:%S %Z")]
tk.Label(root, text="\n".join(lines), justify="left", anchor="nw", bg="#fdf6e3", fg="#073642",
         font=("DejaVu Sans Mono", 10), wraplength=470).place(x=8, y=8)
root.mainloop()
