import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, describe, expect, it, vi } from "vitest";

// The menu's own code arrives only when the test lets it.
const arrival = vi.hoisted(() => {
  let open: () => void = () => {};
  const gate = new Promise<void>((r) => (open = r));
  return { gate, open: () => open() };
});
vi.mock("./menu-popup", async () => {
  await arrival.gate;
  return await vi.importActual("./menu-popup");
});

import { Menu } from "./menu";

globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

describe("a row's menu whose code is still on its way", () => {
  // Loaded ahead, so that once the gate opens the menu is there at once: on
  // a busy machine the first load alone can outlast a query's wait.
  beforeAll(async () => {
    await vi.importActual("./menu-popup");
  });

  it("keeps the focused trigger and opens on a key pressed meanwhile", async () => {
    const user = userEvent.setup();
    const chosen: string[] = [];
    render(
      <>
        <button type="button">before</button>
        <Menu
          label="Actions for shop"
          trigger={<button type="button">…</button>}
          items={[{ label: "Open", onSelect: () => chosen.push("Open") }, { label: "Rename…", onSelect: () => chosen.push("Rename…") }]}
        />
      </>,
    );
    screen.getByRole("button", { name: "before" }).focus();
    await user.tab();
    await user.keyboard("{Enter}");
    const trigger = screen.getByRole("button", { name: "Actions for shop", hidden: true });
    expect(trigger).toHaveFocus();
    expect(screen.queryByRole("menu")).toBeNull();
    await act(async () => arrival.open());
    expect(await screen.findByRole("menu")).toBeInTheDocument();
    await user.keyboard("{ArrowDown}{Enter}");
    expect(chosen).toEqual(["Rename…"]);
  });
});
