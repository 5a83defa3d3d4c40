import { useEffect } from "react";
import { sentenceFor } from "../../api/errors";
import { listen } from "../../bridge/bridge";
import { useToast } from "../../ui/toast";
import { clipSentences } from "./clipsentences";

// A lasting collection failure, reported by the desktop whatever screen is
// open: the collecting goes on in the background.
export function ClipCollectionNotices() {
  const toast = useToast();
  useEffect(
    () =>
      listen("clips-collection-error", (payload) => {
        const code = typeof payload === "string" ? payload : "request_failed";
        toast({ title: "Clips are not being collected", body: clipSentences[code] ?? sentenceFor(code), tone: "error" });
      }),
    [toast],
  );
  return null;
}
