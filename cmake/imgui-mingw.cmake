# Dear ImGui 1.86 for the MinGW build, compiled from the sources of Debian's package `imgui` that
# scripts/install-deps.sh unpacks outside the repository.
set(KESTREL_IMGUI_SOURCE_DIR "/usr/local/src/imgui-1.86" CACHE PATH "Dear ImGui 1.86 sources")
if(NOT EXISTS "${KESTREL_IMGUI_SOURCE_DIR}/imgui.cpp"
   OR NOT EXISTS "${KESTREL_IMGUI_SOURCE_DIR}/backends/imgui_impl_win32.cpp")
  message(STATUS "Dear ImGui sources not found in ${KESTREL_IMGUI_SOURCE_DIR}; run scripts/install-deps.sh")
  return()
endif()

add_library(kestrel-imgui-mingw STATIC
  ${KESTREL_IMGUI_SOURCE_DIR}/imgui.cpp
  ${KESTREL_IMGUI_SOURCE_DIR}/imgui_draw.cpp
  ${KESTREL_IMGUI_SOURCE_DIR}/imgui_tables.cpp
  ${KESTREL_IMGUI_SOURCE_DIR}/imgui_widgets.cpp
  ${KESTREL_IMGUI_SOURCE_DIR}/backends/imgui_impl_win32.cpp
  ${KESTREL_IMGUI_SOURCE_DIR}/backends/imgui_impl_opengl3.cpp)
# The same include layout as Debian's libimgui-dev: <imgui.h> and <backends/imgui_impl_*.h>.
target_include_directories(kestrel-imgui-mingw SYSTEM PUBLIC ${KESTREL_IMGUI_SOURCE_DIR})
# The library's own code is not held to our warning flags.
target_compile_options(kestrel-imgui-mingw PRIVATE -w)
target_link_libraries(kestrel-imgui-mingw PUBLIC opengl32 gdi32 dwmapi imm32 ole32 uuid shell32
                                                 comdlg32)

add_library(kestrel-imgui INTERFACE)
target_link_libraries(kestrel-imgui INTERFACE kestrel-imgui-mingw)
