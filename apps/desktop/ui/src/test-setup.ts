import "@testing-library/jest-dom/vitest";
import { configure } from "@testing-library/react";

// The suite runs beside the native test binaries on every core, where a
// screen's first answer can take longer than the library's 1 s default to
// show; the wait is a safety net, the case's own checks are unchanged.
configure({ asyncUtilTimeout: 5000 });
