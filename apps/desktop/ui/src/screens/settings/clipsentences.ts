// The clip codes of the server and the desktop, as sentences.
export const clipSentences: Record<string, string> = {
  clip_not_found: "That clip is gone.",
  clip_too_large: "The image is too large for a clip.",
  clip_image_invalid: "That is not an image a clip can hold.",
  screenshot_failed: "The screenshot could not be taken.",
  clipboard_read_failed: "The clipboard could not be read.",
  clipboard_failed: "The image could not be put on the clipboard.",
  network: "The server could not be reached to keep the clip.",
  screenshot_read_failed: "The screenshots folder could not be read.",
};
