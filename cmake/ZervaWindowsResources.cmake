# zerva_windows_resources(TARGET DESCRIPTION): a manifest and a version resource for a Windows
# program, generated from cmake/windows/ with the project's version.
function(zerva_windows_resources target description)
  set(ZERVA_RC_NAME ${target})
  set(ZERVA_RC_DESCRIPTION "${description}")
  set(ZERVA_RC_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(ZERVA_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  set(ZERVA_RC_MANIFEST ${out}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.manifest.in ${ZERVA_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in ${out}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${out}/${target}.rc)
endfunction()
