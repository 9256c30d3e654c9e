#pragma once
// Everything of candidate building in one include.
#include "heap/candidate_building.hpp"
#include "heap/candidate_message.hpp"
#include "heap/candidate_phase_times.hpp"
#include "heap/candidate_push.hpp"
#include "heap/candidate_sets.hpp"
#include "heap/candidate_workspace.hpp"
