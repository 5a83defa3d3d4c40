import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "../../api/client";
import { ApiError } from "../../api/errors";
import * as bridge from "../../bridge/bridge";
import { maxArchiveFile, memoryApi } from "../../api/memory";
import { Transfer } from "./Transfer";

vi.mock("../../bridge/bridge", async (load) => ({
  ...(await load<typeof import("../../bridge/bridge")>()),
  invoke: vi.fn(),
  inDesktop: vi.fn(() => false),
}));
const invoke = vi.mocked(bridge.invoke);
const inDesktop = vi.mocked(bridge.inDesktop);

function show() {
  vi.spyOn(api, "projects").mockResolvedValue({ projects: [{ id: "p-here", name: "Here" }] } as never);
  vi.spyOn(memoryApi, "settings").mockResolvedValue({ auto: false, budget_chars: 8000, suggest_provider: "", suggest_model: "" });
  vi.spyOn(memoryApi, "backups").mockResolvedValue({
    copy: { last_copy: null, folder: "", scope: "", running: false, stale: false },
    settings: { folder: "", scope: "", time: "03:00", daily: 7, pre_migration: 3 },
    last_backup: null,
  });
  const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={qc}>
      <Transfer projectId="p-here" />
    </QueryClientProvider>,
  );
}

// A file whose reading the test can see.
function file(size: number, text: string) {
  const f = new File([text], "memory.json", { type: "application/json" });
  Object.defineProperty(f, "size", { value: size });
  const read = vi.fn(() => Promise.resolve(text));
  Object.defineProperty(f, "text", { value: read });
  return { f, read };
}

afterEach(() => {
  vi.restoreAllMocks();
  invoke.mockReset();
  inDesktop.mockReturnValue(false);
});

describe("importing an archive in the browser", () => {
  it("refuses a file over the limit by its size, without reading it or sending anything", async () => {
    show();
    const send = vi.spyOn(memoryApi, "importArchive");
    const { f, read } = file(maxArchiveFile + 1, "{}");
    fireEvent.change(screen.getByLabelText("Memory archive file"), { target: { files: [f] } });
    expect(await screen.findByTestId("import-error")).toHaveTextContent("That archive is larger than an import may be: at most 20 MB and 20,000 records.");
    expect(read).not.toHaveBeenCalled();
    expect(send).not.toHaveBeenCalled();
  });

  it("sends the archive's text as written, with its projects placed in this one", async () => {
    show();
    const send = vi.spyOn(memoryApi, "importArchive").mockResolvedValue({ imported: 2, skipped: 1 });
    const text = '{"schema_version":1,"projects":[{"id":"p-there","name":"There"}],"records":[{"a":1.50},{"a":2}]}';
    const { f } = file(text.length, text);
    fireEvent.change(screen.getByLabelText("Memory archive file"), { target: { files: [f] } });
    expect(await screen.findByTestId("import-summary")).toHaveTextContent("The file holds 2 memories from 1 project.");
    await userEvent.click(screen.getByRole("button", { name: "Import" }));
    expect(await screen.findByTestId("import-report")).toHaveTextContent("Imported 2, skipped 1 already known.");
    expect(send).toHaveBeenCalledWith(text, { "p-there": "p-here" });
  });

  it("keeps the chosen file when the server refuses it", async () => {
    show();
    vi.spyOn(memoryApi, "importArchive").mockRejectedValue(new ApiError("memory_import_project_required", 400));
    const text = '{"projects":[{"id":"x","name":"X"}],"records":[]}';
    fireEvent.change(screen.getByLabelText("Memory archive file"), { target: { files: [file(text.length, text).f] } });
    await userEvent.click(await screen.findByRole("button", { name: "Import" }));
    expect(await screen.findByText("Choose a project here for every project in the archive.")).toBeInTheDocument();
    expect(screen.getByTestId("import-summary")).toBeInTheDocument();
  });
});

describe("the desktop's dialogs", () => {
  const status = (folder: string) => ({
    copy: { last_copy: null, folder, scope: "", running: false, stale: false },
    settings: { folder, scope: "", time: "03:00", daily: 7, pre_migration: 3 },
    last_backup: null,
  });

  it.each([
    ["a chosen folder is stored with the other settings", "/home/u/copies", null, "/home/u/copies"],
    ["a cancelled picker changes nothing", null, null, "no folder chosen"],
    ["a folder the server refuses shows why and changes nothing", "/tmp/to-etc", "backup_location_invalid", "no folder chosen"],
  ])("%s", async (_, picked, refusal, shown) => {
    show();
    invoke.mockResolvedValue(picked);
    const put = vi
      .spyOn(memoryApi, "putBackups")
      .mockImplementation(async (s) => (refusal ? Promise.reject(new ApiError(refusal, 400)) : status(s.folder)));
    await userEvent.click(await screen.findByRole("button", { name: "Choose folder…" }));
    expect(invoke).toHaveBeenCalledWith("pick_backup_folder", undefined);
    if (picked) expect(put).toHaveBeenCalledWith({ folder: picked, scope: "", time: "03:00", daily: 7, pre_migration: 3 });
    else expect(put).not.toHaveBeenCalled();
    if (refusal) expect(await screen.findByTestId("backup-error")).toHaveTextContent("That folder cannot hold backups.");
    expect(await screen.findByTestId("backup-folder")).toHaveTextContent(shown);
  });

  it("saves the export as the server wrote it, under the name the desktop allows", async () => {
    show();
    inDesktop.mockReturnValue(true);
    const archive = '{"schema_version":1,"records":[{"weight":1.50}]}\n';
    vi.spyOn(memoryApi, "exportArchive").mockResolvedValue(archive);
    invoke.mockResolvedValue(true);
    await userEvent.click(await screen.findByRole("button", { name: "Export memory" }));
    expect(await screen.findByText("Saved.")).toBeInTheDocument();
    expect(invoke).toHaveBeenCalledWith("save_memory_export", { data: Array.from(new TextEncoder().encode(archive)), name: "memory.json" });
  });

  it("reads the import through the desktop, and a cancel leaves nothing chosen", async () => {
    show();
    inDesktop.mockReturnValue(true);
    invoke.mockResolvedValueOnce(null);
    await userEvent.click(await screen.findByRole("button", { name: "Choose file…" }));
    expect(invoke).toHaveBeenCalledWith("read_memory_import", undefined);
    expect(screen.queryByTestId("import-summary")).toBeNull();
    invoke.mockRejectedValueOnce("memory_import_too_large");
    await userEvent.click(screen.getByRole("button", { name: "Choose file…" }));
    expect(await screen.findByTestId("import-error")).toHaveTextContent("That archive is larger than an import may be: at most 20 MB and 20,000 records.");
    invoke.mockResolvedValueOnce('{"projects":[],"records":[{}]}');
    await userEvent.click(screen.getByRole("button", { name: "Choose file…" }));
    expect(await screen.findByTestId("import-summary")).toHaveTextContent("The file holds 1 memory.");
  });
});
