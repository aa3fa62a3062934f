// Umbrella header of the Utils namespace.
#pragma once

#include "shared/Clock.hpp"
#include "shared/CommandRunner.hpp"
#include "shared/Encoding.hpp"
#include "shared/Environment.hpp"
#include "shared/FileUtils.hpp"
#include "shared/NetworkUtils.hpp"
#include "shared/SystemInfo.hpp"
#include "shared/TextUtils.hpp"
#include "shared/Uuid.hpp"
