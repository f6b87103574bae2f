# Lays out the web UI in the folder "webui" beside velmod: our own page, style
# sheet, scripts and images from service/webui, the fonts and the script
# library from Debian's packages (fonts-materialdesignicons-webfont,
# fonts-roboto-fontface, libjs-vue), so that no binary font is kept here.
set(ORVI_WEBUI_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/webui)
set(ORVI_WEBUI ${CMAKE_CURRENT_BINARY_DIR}/webui)
set(ORVI_MDI_DIR /usr/share/fonts-materialdesignicons-webfont CACHE PATH "Material Design Icons web font package")
set(ORVI_ROBOTO_DIR /usr/share/fonts/woff/roboto-fontface/roboto CACHE PATH "Roboto web fonts")
set(ORVI_VUE_JS /usr/share/javascript/vue/vue.min.js CACHE FILEPATH "Vue script library")

foreach(file index.html favicon.ico css/configuration.css js/app.js js/configuration.js
             img/logo-dark.png img/logo-light.png)
  configure_file(${ORVI_WEBUI_SOURCE}/${file} ${ORVI_WEBUI}/${file} COPYONLY)
endforeach()

set(missing "")
foreach(path ${ORVI_MDI_DIR}/css/materialdesignicons.min.css ${ORVI_ROBOTO_DIR}/Roboto-Regular.woff2 ${ORVI_VUE_JS})
  if(NOT EXISTS ${path})
    list(APPEND missing ${path})
  endif()
endforeach()
if(missing)
  message(WARNING "web UI left incomplete, missing ${missing} (scripts/packages.sh installs them)")
  return()
endif()

foreach(ext eot ttf woff woff2)
  configure_file(${ORVI_MDI_DIR}/fonts/materialdesignicons-webfont.${ext}
                 ${ORVI_WEBUI}/fonts/materialdesignicons-webfont.${ext} COPYONLY)
endforeach()
foreach(face 100:Thin 300:Light 400:Regular 500:Medium 700:Bold 900:Black)
  string(REPLACE ":" ";" face ${face})
  list(GET face 0 weight)
  list(GET face 1 name)
  foreach(ext woff woff2)
    configure_file(${ORVI_ROBOTO_DIR}/Roboto-${name}.${ext} ${ORVI_WEBUI}/fonts/roboto-latin-${weight}.${ext} COPYONLY)
    configure_file(${ORVI_ROBOTO_DIR}/Roboto-${name}Italic.${ext} ${ORVI_WEBUI}/fonts/roboto-latin-${weight}italic.${ext}
                   COPYONLY)
  endforeach()
endforeach()
configure_file(${ORVI_VUE_JS} ${ORVI_WEBUI}/js/chunk-vendors.js COPYONLY)

# The vendor style sheet: our Roboto faces, then the icon font's own sheet
# with its font addresses reduced to the files served (no query string, no
# SVG font).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${ORVI_WEBUI_SOURCE}/css/roboto.css ${ORVI_MDI_DIR}/css/materialdesignicons.min.css)
file(READ ${ORVI_WEBUI_SOURCE}/css/roboto.css roboto_css)
file(READ ${ORVI_MDI_DIR}/css/materialdesignicons.min.css mdi_css)
string(REGEX REPLACE ",url\\(\"[^\"]*\\.svg[^\"]*\"\\) format\\(\"svg\"\\)" "" mdi_css "${mdi_css}")
string(REGEX REPLACE "(\\.(eot|ttf|woff2?))\\?[^\"]*\"" "\\1\"" mdi_css "${mdi_css}")
string(REGEX REPLACE "/\\*# sourceMappingURL=[^*]*\\*/" "" mdi_css "${mdi_css}")
file(WRITE ${ORVI_WEBUI}/css/chunk-vendors.css.new "${roboto_css}${mdi_css}\n")
configure_file(${ORVI_WEBUI}/css/chunk-vendors.css.new ${ORVI_WEBUI}/css/chunk-vendors.css COPYONLY)
file(REMOVE ${ORVI_WEBUI}/css/chunk-vendors.css.new)
