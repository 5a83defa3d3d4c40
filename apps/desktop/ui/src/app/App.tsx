import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { lazy } from "react";
import { createHashRouter, Navigate, RouterProvider } from "react-router-dom";
import { ApiError } from "../api/errors";
import { ToastProvider } from "../ui/toast";
import { CurrentProjectProvider } from "./current";
import { LiveProvider } from "./live";
import { Notices } from "./notices";
import { CommandPalette } from "./palette";
import { QuitDialog } from "./quit";
import { Shell } from "./Shell";

const Projects = lazy(() => import("../screens/projects/Projects"));
const ProjectHome = lazy(() => import("../screens/projects/ProjectHome"));
const Settings = lazy(() => import("../screens/settings/Settings"));
const Placeholder = lazy(() => import("../screens/placeholder/Placeholder"));

export function makeQueryClient() {
  return new QueryClient({
    defaultOptions: {
      queries: {
        // The stream keeps data fresh; a refused request is not retried blindly.
        staleTime: 30_000,
        retry: (n, e) => !(e instanceof ApiError && e.status >= 400 && e.status < 500) && n < 2,
        refetchOnWindowFocus: false,
      },
    },
  });
}

function Root() {
  return (
    <>
      <Shell />
      <CommandPalette />
      <QuitDialog />
      <Notices />
    </>
  );
}

const router = createHashRouter([
  {
    element: <Root />,
    children: [
      { index: true, element: <Navigate to="/projects" replace /> },
      { path: "projects", element: <Projects /> },
      { path: "projects/:id", element: <ProjectHome /> },
      { path: "settings", element: <Settings /> },
      { path: ":screen", element: <Placeholder /> },
    ],
  },
]);

const queryClient = makeQueryClient();

export function App() {
  return (
    <QueryClientProvider client={queryClient}>
      <ToastProvider>
        <LiveProvider>
          <CurrentProjectProvider>
            <RouterProvider router={router} />
          </CurrentProjectProvider>
        </LiveProvider>
      </ToastProvider>
    </QueryClientProvider>
  );
}

