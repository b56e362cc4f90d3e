#pragma once
// Where the AI endpoint's generation tools reach the asset generators.

namespace kestu::server {

struct AppState;

// Gives the generation tools of `state` (generate_image, generate_model, generation_status) this
// server's asset generators. Start-up calls it once, before serving.
void connect_generation_tools(AppState& state);

}  // namespace kestu::server
