// The page's scheme: "morvalix:" inside the desktop.
export function pageProtocol(): string {
  return window.location.protocol;
}
