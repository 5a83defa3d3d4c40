import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { Menu } from "./menu";

// Popper measures its anchor; jsdom has no layout.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

function setup() {
  const chosen: Array<[string, HTMLElement | null]> = [];
  const item = (label: string) => ({ label, onSelect: (t: HTMLElement | null) => chosen.push([label, t]) });
  render(
    <>
      <button type="button">before</button>
      <Menu label="Actions for shop" trigger={<button type="button">…</button>} items={[item("Open"), item("Rename…")]} />
    </>,
  );
  // An open modal menu hides the rest of the page from the accessibility tree.
  return { chosen, trigger: () => screen.getByRole("button", { name: "Actions for shop", hidden: true }) };
}

describe("a row's menu", () => {
  // The menu's code is loaded on demand; on a busy machine its first load
  // alone can outlast a query's wait.
  beforeAll(async () => {
    await import("./menu-popup");
  });

  it("is announced as a closed menu's trigger before it is ever opened", () => {
    const { trigger } = setup();
    expect(trigger()).toHaveAttribute("aria-haspopup", "menu");
    expect(trigger()).toHaveAttribute("aria-expanded", "false");
    expect(trigger()).toHaveAttribute("data-state", "closed");
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("opens on the first press and hands the trigger on the page to the chosen item", async () => {
    const user = userEvent.setup();
    const { chosen, trigger } = setup();
    await user.click(trigger());
    expect(await screen.findByRole("menu")).toBeInTheDocument();
    expect(trigger()).toHaveAttribute("aria-expanded", "true");
    await user.click(screen.getByRole("menuitem", { name: "Rename…" }));
    expect(chosen).toEqual([["Rename…", trigger()]]);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("keeps the focus when reached by keyboard and opens on Enter", async () => {
    const user = userEvent.setup();
    const { chosen, trigger } = setup();
    screen.getByRole("button", { name: "before" }).focus();
    await user.tab();
    expect(trigger()).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(await screen.findByRole("menu")).toBeInTheDocument();
    await user.keyboard("{ArrowDown}{Enter}");
    expect(chosen.map(([label]) => label)).toEqual(["Rename…"]);
  });

  it("ignores a press that is not the main button's", async () => {
    const user = userEvent.setup();
    const onSelect = vi.fn();
    render(<Menu label="Actions" trigger={<button type="button">…</button>} items={[{ label: "Open", onSelect }]} />);
    await user.pointer({ keys: "[MouseRight]", target: screen.getByRole("button", { name: "Actions" }) });
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
