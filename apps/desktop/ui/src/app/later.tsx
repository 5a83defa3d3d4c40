// What the window starts once its first list is on screen: the command
// palette, the notices and the followers. Loaded then, in a script of its
// own, so that none of it is parsed before the list is drawn.
import { useEffect } from "react";
import { ClipCollectionNotices, ClipCollectionSync } from "../screens/settings/clipnotices";
import { StaffLive } from "../screens/staff/live";
import { TrayDock } from "../screens/terminals/TrayDock";
import { preloadMenu } from "../ui/menu";
import { preloadToaster } from "../ui/toast";
import { followersMounted } from "./boot";
import { Notices } from "./notices";
import { CommandPalette } from "./palette";
import { TerminalRunFollower } from "./terminalfollower";
import { UiOpenFollower } from "./uiopen";

export default function Later() {
  // Its effect runs after its children's: their subscriptions to the stream
  // are in place when it opens. The code a first menu or notice needs is
  // fetched meanwhile.
  useEffect(() => {
    followersMounted();
    preloadMenu();
    preloadToaster();
  }, []);
  return (
    <>
      <CommandPalette />
      <Notices />
      <ClipCollectionNotices />
      <ClipCollectionSync />
      <StaffLive />
      <UiOpenFollower />
      <TerminalRunFollower />
      <TrayDock />
    </>
  );
}
