import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { lazy, Suspense } from "react";
import { HashRouter, Navigate, Route, Routes } from "react-router-dom";
import { ApiError } from "../api/errors";
import { ToastProvider } from "../ui/toast";
import { CurrentProjectProvider } from "./current";
import { LiveProvider } from "./live";
import { QuitDialog } from "./quit";
import { Shell } from "./Shell";
import { api, keys } from "../api/client";
import { takeDrawnList, takeFirstProjects, useStartupDone } from "./boot";
// The window opens on the projects screen: it comes with the first script.
import Projects from "../screens/projects/Projects";

const Later = lazy(() => import("./later"));
const ProjectHome = lazy(() => import("../screens/projects/ProjectHome"));
const Settings = lazy(() => import("../screens/settings/Settings"));
const Chat = lazy(() => import("../screens/chat/Chat"));

const Team = lazy(() => import("../screens/team/Team"));
const Staff = lazy(() => import("../screens/staff/Staff"));
const PlanView = lazy(() => import("../screens/plans/PlanView"));
const Repository = lazy(() => import("../screens/repository/Repository"));
const Terminals = lazy(() => import("../screens/terminals/Terminals"));
const Placeholder = lazy(() => import("../screens/placeholder/Placeholder"));
const Requests = lazy(() => import("../screens/requests/Requests"));
const Databases = lazy(() => import("../screens/databases/Databases"));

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
  // The followers and the palette start with the rest, after the first list.
  const started = useStartupDone();
  return (
    <>
      <Routes>
        <Route element={<Shell />}>
          <Route index element={<Navigate to="/projects" replace />} />
          <Route path="projects" element={<Projects />} />
          <Route path="projects/:id" element={<ProjectHome />} />
          <Route path="settings" element={<Settings />} />
          <Route path="chat" element={<Chat />} />
          <Route path="chat/:thread" element={<Chat />} />

          <Route path="team" element={<Team />} />
          <Route path="team/plans/:planId" element={<PlanView />} />
          <Route path="repository" element={<Repository />} />
          <Route path="staff" element={<Staff />} />
          <Route path="terminal" element={<Terminals />} />
          <Route path="api" element={<Requests />} />
          <Route path="db" element={<Databases />} />
          <Route path=":screen" element={<Placeholder />} />
        </Route>
      </Routes>
      <QuitDialog />
      {started ? (
        <Suspense fallback={null}>
          <Later />
        </Suspense>
      ) : null}
    </>
  );
}

const queryClient = makeQueryClient();
// The desktop drew the first frame from a list the first render must hold
// too; otherwise the window's start asked for it already. Later reads ask
// again.
const drawn = takeDrawnList();
if (drawn) {
  takeFirstProjects();
  queryClient.setQueryData(keys.projects, drawn);
} else {
  void queryClient.prefetchQuery({ queryKey: keys.projects, queryFn: () => takeFirstProjects() ?? api.projects() });
}

export function App() {
  return (
    <QueryClientProvider client={queryClient}>
      <ToastProvider>
        <LiveProvider>
          <CurrentProjectProvider>
            <HashRouter>
              <Root />
            </HashRouter>
          </CurrentProjectProvider>
        </LiveProvider>
      </ToastProvider>
    </QueryClientProvider>
  );
}

