// The clip collection as the whole window sees it: the desktop collects only
// what the page switched on, and keeps nothing across a restart, so the
// page hands it the saved switches as soon as they are read (and again
// whenever they change); a lasting failure is a notice on whatever screen
// is open, since the collecting goes on in the background.
import { useQuery } from "@tanstack/react-query";
import { useEffect } from "react";
import { request } from "../../api/client";
import { sentenceFor } from "../../api/errors";
import { inDesktop, invoke, listen, toBridgeError } from "../../bridge/bridge";
import { useToast } from "../../ui/toast";
import { clipSentences } from "./clipsentences";

interface Switches {
  clipboard: boolean;
  screenshots: boolean;
}

const TITLE = "Clips are not being collected";
const said = (code: string) => clipSentences[code] ?? sentenceFor(code);

export function ClipCollectionSync() {
  const toast = useToast();
  const desktop = inDesktop();
  // The clips screen reads and writes the same record under this key.
  const settings = useQuery({
    queryKey: ["settings", "clips"],
    queryFn: () => request<Switches>("GET", "/v1/settings/clips"),
    enabled: desktop,
  });
  const clipboard = settings.data?.clipboard;
  const screenshots = settings.data?.screenshots;
  useEffect(() => {
    if (!desktop || clipboard === undefined || screenshots === undefined) return;
    invoke("set_clip_collection", { clipboard, screenshots }).catch((e: unknown) => {
      const code = toBridgeError(e).code || "request_failed";
      toast({ title: TITLE, body: said(code), tone: "error" });
    });
  }, [desktop, clipboard, screenshots, toast]);
  return null;
}

export function ClipCollectionNotices() {
  const toast = useToast();
  useEffect(
    () =>
      listen("clips-collection-error", (payload) => {
        const code = typeof payload === "string" ? payload : "request_failed";
        toast({ title: TITLE, body: said(code), tone: "error" });
      }),
    [toast],
  );
  return null;
}
