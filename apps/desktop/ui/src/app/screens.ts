import {
  Boxes,
  Database,
  FlaskConical,
  KeyRound,
  Megaphone,
  MessageSquare,
  Palette,
  Plug,
  Settings,
  Store,
  SquareTerminal,
  Users,
  type LucideIcon,
} from "lucide-react";

// The twelve screens the server's UI commands can open, in the frame's order.
export type ScreenId =
  | "chat"
  | "terminal"
  | "team"
  | "tests"
  | "design"
  | "staff"
  | "marketing"
  | "db"
  | "api"
  | "store"
  | "vault"
  | "settings";

export interface ScreenInfo {
  id: ScreenId;
  title: string;
  icon: LucideIcon;
  // What the screen will hold, for its empty state until its work is built.
  coming: string;
  built?: boolean;
}

export const screens: ScreenInfo[] = [
  { id: "chat", title: "Chat", icon: MessageSquare, coming: "Chats with the agents of a project, and beside them the repository: files, changes and history.", built: true },
  { id: "terminal", title: "Terminal", icon: SquareTerminal, coming: "Terminals in the project's folder, with agents that can read and run in them.", built: true },
  { id: "team", title: "Team", icon: Users, coming: "The project's team, its plans as they move through their stages, and the team's memory.", built: true },
  { id: "tests", title: "Tests", icon: FlaskConical, coming: "Test flows written and run by agents in a browser, with their results." },
  { id: "design", title: "Design", icon: Palette, coming: "Designs and screens made with agents." },
  { id: "staff", title: "Staff", icon: Boxes, coming: "Staff agents and their routines, files and integrations.", built: true },
  { id: "marketing", title: "Marketing", icon: Megaphone, coming: "Campaigns and social posts prepared with agents." },
  { id: "db", title: "Databases", icon: Database, coming: "The project's databases: tables, rows and queries.", built: true },
  { id: "api", title: "API", icon: Plug, coming: "Saved HTTP requests and their runs.", built: true },
  { id: "store", title: "Store", icon: Store, coming: "Store listings and their assets." },
  { id: "vault", title: "Vault", icon: KeyRound, coming: "The project's secrets, kept in the system keychain." },
  { id: "settings", title: "Settings", icon: Settings, coming: "", built: true },
];

export function screenById(id: string | undefined): ScreenInfo | undefined {
  return screens.find((s) => s.id === id);
}
