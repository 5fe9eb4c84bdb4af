// The whole platform layer.
#pragma once
#include "win/clock.h"
#include "win/error.h"
#include "win/handles.h"
#include "win/heap.h"
#include "win/message.h"
#include "win/sync.h"
#include "win/paths.h"
#include "win/profile.h"
#include "win/quit.h"
#include "win/registry.h"
#include "win/types.h"
#include "win/winsock.h"
