// libcurl's process-wide initialisation, shared by every user of libcurl in the service.
#pragma once

// Initialises libcurl once per process (thread-safe); false when that failed. The global
// cleanup is left to the process exit, since other threads might still hold handles.
bool InitialiseCurl();
