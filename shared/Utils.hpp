// Umbrella header of the Utils namespace.
#pragma once

#include "shared/net/NetworkUtils.hpp"
#include "shared/system/CommandRunner.hpp"
#include "shared/system/Environment.hpp"
#include "shared/system/FileUtils.hpp"
#include "shared/system/SystemInfo.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/Encoding.hpp"
#include "shared/text/TextUtils.hpp"
#include "shared/text/Uuid.hpp"
