// The remote picture on the page: its size (fit to the window, one screen
// pixel per device pixel, or full screen) and the mapping from a pointer
// position on it to the remote pixel under the pointer.
"use strict";

const Picture = (() => {
  // The picture's own size: the canvas's pixels or the video's frames.
  function pictureSize(el) {
    if (el instanceof HTMLVideoElement) return { width: el.videoWidth, height: el.videoHeight };
    return { width: el.width, height: el.height };
  }

  // Where the picture is drawn in viewport coordinates: the element's
  // content box (its border and padding left out); a video shows its frames
  // letterboxed inside that box.
  function pictureRect(el) {
    const r = el.getBoundingClientRect();
    const s = getComputedStyle(el);
    const px = (v) => parseFloat(v) || 0;
    const left = r.left + px(s.borderLeftWidth) + px(s.paddingLeft);
    const top = r.top + px(s.borderTopWidth) + px(s.paddingTop);
    const width = r.width - px(s.borderLeftWidth) - px(s.borderRightWidth) - px(s.paddingLeft) -
      px(s.paddingRight);
    const height = r.height - px(s.borderTopWidth) - px(s.borderBottomWidth) - px(s.paddingTop) -
      px(s.paddingBottom);
    const size = pictureSize(el);
    if (!(el instanceof HTMLVideoElement) || !size.width || !size.height) {
      return { left, top, width, height };
    }
    const scale = Math.min(width / size.width, height / size.height);
    const w = size.width * scale;
    const h = size.height * scale;
    return { left: left + (width - w) / 2, top: top + (height - h) / 2, width: w, height: h };
  }

  // The remote pixel under a viewport point, and the pointer position the
  // agent expects for it: 0..1 across the screen, where the agent's pixel is
  // round(position * (size - 1)).
  function pointerAt(el, clientX, clientY) {
    const size = pictureSize(el);
    const r = pictureRect(el);
    if (!size.width || !size.height || r.width <= 0 || r.height <= 0) return null;
    const pixel = (offset, extent, count) =>
      Math.min(Math.max(Math.floor((offset * count) / extent), 0), count - 1);
    const px = pixel(clientX - r.left, r.width, size.width);
    const py = pixel(clientY - r.top, r.height, size.height);
    return {
      px, py,
      x: size.width > 1 ? px / (size.width - 1) : 0,
      y: size.height > 1 ? py / (size.height - 1) : 0,
    };
  }

  // Sizes the picture element for the view of its container: "fit" scales it
  // to the room there is (the screen in full screen), "actual" shows one
  // remote pixel per device pixel and lets the container scroll.
  function layout(container, el) {
    const size = pictureSize(el);
    if (!size.width || !size.height) return;
    if (container.dataset.view === "actual") {
      const ratio = window.devicePixelRatio || 1;
      el.style.width = `${size.width / ratio}px`;
      el.style.height = `${size.height / ratio}px`;
      return;
    }
    const full = document.fullscreenElement === container;
    const width = full ? window.innerWidth : container.clientWidth;
    // Out of full screen the page scrolls to the picture: it fits the
    // window's height less a margin.
    const height = full ? window.innerHeight : Math.max(window.innerHeight - 24, 120);
    const scale = Math.min(width / size.width, height / size.height);
    el.style.width = `${size.width * scale}px`;
    el.style.height = `${size.height * scale}px`;
  }

  return { pointerAt, layout };
})();
