# find_package(Quenlix): the imported targets Quenlix::quenlix (the library, with the platform
# and both device backends), Quenlix::platform, Quenlix::sim and Quenlix::usb.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/QuenlixTargets.cmake")
