// Symbol visibility of libmarkwel: everything is hidden unless marked here.
#pragma once

#define MARKWEL_API __attribute__((visibility("default")))
