# proxy_embed_version_info(<target> [VERSION <a.b.c.d>] [COMPANY_NAME <text>] [PRODUCT_NAME <text>]
#                          [FILE_DESCRIPTION <text>] [INTERNAL_NAME <text>] [ORIGINAL_FILENAME <text>]
#                          [LEGAL_COPYRIGHT <text>] [LEGAL_TRADEMARKS <text>] [COMMENTS <text>])
#
# Embeds the version block into the executable <target> at build time, in its ELF section
# ".versioninfo" (read back by platform/VersionResource.h): the fixed file and product version,
# one translation (language 0x0409, code page 0x04E4) and its string table "040904E4".
# Defaults: version = the project's version (1.2 -> 1.2.0.0), company "QUENDRA", product
# "Proxy Server", internal and original file name = the target's output name.
function(proxy_embed_version_info target)
  cmake_parse_arguments(V "" "VERSION;COMPANY_NAME;PRODUCT_NAME;FILE_DESCRIPTION;INTERNAL_NAME;ORIGINAL_FILENAME;LEGAL_COPYRIGHT;LEGAL_TRADEMARKS;COMMENTS" "" ${ARGN})
  if(V_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "proxy_embed_version_info: unknown arguments ${V_UNPARSED_ARGUMENTS}")
  endif()

  if(NOT V_VERSION)
    set(V_VERSION "${PROJECT_VERSION}")
  endif()
  # Four numbers, missing ones 0.
  string(REPLACE "." ";" parts "${V_VERSION}")
  list(LENGTH parts count)
  while(count LESS 4)
    list(APPEND parts 0)
    math(EXPR count "${count} + 1")
  endwhile()
  list(JOIN parts "." V_VERSION)

  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  if(NOT V_COMPANY_NAME)
    set(V_COMPANY_NAME "QUENDRA")
  endif()
  if(NOT V_PRODUCT_NAME)
    set(V_PRODUCT_NAME "Proxy Server")
  endif()
  if(NOT V_FILE_DESCRIPTION)
    set(V_FILE_DESCRIPTION "${V_PRODUCT_NAME}")
  endif()
  if(NOT V_INTERNAL_NAME)
    set(V_INTERNAL_NAME "${output_name}")
  endif()
  if(NOT V_ORIGINAL_FILENAME)
    set(V_ORIGINAL_FILENAME "${output_name}")
  endif()
  if(NOT V_LEGAL_COPYRIGHT)
    set(V_LEGAL_COPYRIGHT "Copyright (C) ${V_COMPANY_NAME}")
  endif()

  set(text "# Version block of ${target}; written by proxy_embed_version_info.\n")
  string(APPEND text "FileVersion=${V_VERSION}\nProductVersion=${V_VERSION}\nTranslation=0409 04E4\n")
  string(APPEND text "StringTable=040904E4\n")
  string(APPEND text "CompanyName=${V_COMPANY_NAME}\n")
  string(APPEND text "FileDescription=${V_FILE_DESCRIPTION}\n")
  string(APPEND text "FileVersion=${V_VERSION}\n")
  string(APPEND text "InternalName=${V_INTERNAL_NAME}\n")
  string(APPEND text "LegalCopyright=${V_LEGAL_COPYRIGHT}\n")
  if(V_LEGAL_TRADEMARKS)
    string(APPEND text "LegalTrademarks=${V_LEGAL_TRADEMARKS}\n")
  endif()
  string(APPEND text "OriginalFilename=${V_ORIGINAL_FILENAME}\n")
  string(APPEND text "ProductName=${V_PRODUCT_NAME}\n")
  string(APPEND text "ProductVersion=${V_VERSION}\n")
  if(V_COMMENTS)
    string(APPEND text "Comments=${V_COMMENTS}\n")
  endif()

  # Written through a copy so that the file (and the block) changes only when the text does.
  set(description ${CMAKE_CURRENT_BINARY_DIR}/${target}.versioninfo.txt)
  file(WRITE ${description}.in "${text}")
  configure_file(${description}.in ${description} COPYONLY)

  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_versioninfo.c)
  add_custom_command(
    OUTPUT ${source}
    COMMAND proxy_versioninfo_gen ${description} ${source}
    DEPENDS proxy_versioninfo_gen ${description}
    COMMENT "Generating the version block of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source})
endfunction()
