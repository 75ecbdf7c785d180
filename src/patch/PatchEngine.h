// The patch engine's shared objects: the HTTP download manager (its process-wide instance), the
// resource manager with its main local source, and the update planner that requests resource
// downloads for that source. StartPatchEngine makes them, StopPatchEngine ends them.
//
// Called from the main thread at start-up and shutdown, and from the patch thread around a
// validation or restart run; never concurrently. GetLocalSource and GetUpdatePlanner may be read
// by any thread while the engine runs; what they return lives until StopPatchEngine.
#pragma once

class LocalRDBSource_c;
class UpdatePlanner_c;

// Starts the download manager's thread, creates the resource manager (false: the download
// manager is shut down again), sets the download base address from "HttpPatchAddr" (with a
// trailing "/"), takes the first local source as the main one (none: everything undone, false)
// and installs the update planner as its download requester.
[[nodiscard]] bool StartPatchEngine();
// Clears the patch thread's restart request, shuts the download manager down (its tasks are
// dropped without notifiers), destroys the resource manager and the planner, forgets the local
// source.
void StopPatchEngine();

// The main local source, or nullptr while the engine is stopped.
LocalRDBSource_c* GetLocalSource();
// The update planner, or nullptr while the engine is stopped.
UpdatePlanner_c* GetUpdatePlanner();
