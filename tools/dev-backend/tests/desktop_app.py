#!/usr/bin/python3
"""A window for the browser test's desktop: a red patch at 700,300 (320x240)
and a small dark window in each corner of the screen, which write each left
click, as "click X Y" in screen coordinates, to the file DESKTOP_APP_CLICKS."""

import os
import tkinter as tk

clicks = os.environ.get("DESKTOP_APP_CLICKS", "/tmp/desktop-app-clicks")
root = tk.Tk()
root.overrideredirect(True)
root.geometry("320x240+700+300")
root.configure(bg="#e01b24")


def click(event):
    with open(clicks, "w", encoding="ascii") as out:
        out.write(f"click {event.x_root} {event.y_root}\n")


root.bind("<Button-1>", click)
corner = 6
width, height = root.winfo_screenwidth(), root.winfo_screenheight()
corners = []
for x, y in ((0, 0), (width - corner, 0), (0, height - corner), (width - corner, height - corner)):
    window = tk.Toplevel(root)
    window.overrideredirect(True)
    window.geometry(f"{corner}x{corner}+{x}+{y}")
    window.configure(bg="#202020")
    window.bind("<Button-1>", click)
    corners.append(window)


def keep_on_top():
    # The launcher window opens at the top left, over the corner's window:
    # with no window manager, the last one raised is on top.
    for window in corners:
        window.lift()
    root.after(300, keep_on_top)


keep_on_top()
root.mainloop()
