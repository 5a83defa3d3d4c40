// The window's first moments over a frame the desktop drew: this runs inline
// at the end of the index page (the build writes it there, see vite.config),
// so what it changes is in the frame the engine paints first, and the
// interface's script is asked for only once that frame is on screen. Its
// functions are written into the page as their source text: they use nothing
// from outside themselves.

// Where the sidebar's selection is kept between windows.
export const kSelectionKey = "morvalix.project";

// Whether the window opened on the projects list, the one screen the
// desktop draws.
export function opensOnList(hash: string): boolean {
  const route = hash.replace(/^#/, "").split("?")[0];
  return route === "" || route === "/" || route === "/projects" || route === "/projects/";
}

export function startFrame(onList: (hash: string) => boolean, entry: string, selectionKey: string) {
  const load = () => {
    // The desktop's frame came with its scrollers held still, so that its
    // first showing drew only what is in view; from here on they scroll.
    document.getElementById("first-frame-still")?.remove();
    const script = document.createElement("script");
    script.type = "module";
    script.crossOrigin = "";
    script.src = entry;
    document.head.append(script);
  };
  const root = document.getElementById("root");
  const list = document.getElementById("first-projects");
  if (!root || !list || !root.hasChildNodes()) {
    load();
    return;
  }
  // A window opening elsewhere starts blank, as it did before there was a
  // frame, and its script draws that screen from its own requests.
  if (!onList(location.hash)) {
    root.replaceChildren();
    list.remove();
    load();
    return;
  }
  // The selected project stands out in the sidebar as the script draws it.
  let selected: string | null = null;
  try {
    selected = localStorage.getItem(selectionKey);
  } catch {
    // Storage off: nothing is selected, as the script will find too.
  }
  if (selected) {
    const href = `#/projects/${encodeURIComponent(selected)}`;
    for (const link of root.querySelectorAll("nav a")) {
      if (link.getAttribute("href") === href) link.classList.add("text-fg");
    }
  }
  // Evaluated any sooner, the script held the page's thread while the frame
  // was waiting to be shown: a frame is shown before the engine begins the
  // next one's callbacks.
  requestAnimationFrame(() => requestAnimationFrame(load));
}
