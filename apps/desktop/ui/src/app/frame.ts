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

// `imported` are the modules the entry imports as soon as it has run: asked
// for beside it, they are on their way while it is, not only once it has
// been fetched and run.
export function startFrame(
  onList: (hash: string) => boolean,
  entry: string,
  imported: readonly string[],
  selectionKey: string,
) {
  // The desktop's frame came with its scrollers held still, so that its
  // first showing drew only what is in view.
  const still = document.getElementById("first-frame-still");
  const load = () => {
    const script = document.createElement("script");
    script.type = "module";
    script.crossOrigin = "";
    script.src = entry;
    document.head.append(script);
    for (const module of imported) {
      const link = document.createElement("link");
      link.rel = "modulepreload";
      link.crossOrigin = "";
      link.href = module;
      document.head.append(link);
    }
  };
  const root = document.getElementById("root");
  const list = document.getElementById("first-projects");
  if (!root || !list || !root.hasChildNodes()) {
    still?.remove();
    load();
    return;
  }
  // A window opening elsewhere starts blank, as it did before there was a
  // frame, and its script draws that screen from its own requests.
  if (!onList(location.hash)) {
    still?.remove();
    root.replaceChildren();
    list.remove();
    load();
    return;
  }
  // They scroll once the script's first render has replaced the frame: a
  // pane that may scroll is drawn whole into a layer of its own, and let
  // scroll any sooner, that drawing took a frame of its own (several times
  // a frame's time) while the script was loading; with the render it is
  // drawn in the frame that lays out and paints the new markup anyway. A
  // wheel turned or a key pressed before then lets them scroll at once.
  const scroll = () => {
    observer.disconnect();
    removeEventListener("wheel", scroll);
    removeEventListener("keydown", scroll);
    still?.remove();
  };
  const observer = new MutationObserver(scroll);
  observer.observe(root, { childList: true });
  addEventListener("wheel", scroll, { passive: true });
  addEventListener("keydown", scroll);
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
