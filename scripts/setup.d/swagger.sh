#!/usr/bin/env bash
# Fills quill-mvc/swagger/ (or the directory given) with the Swagger UI 2.x
# browser front end from the npm package swagger-ui (pinned in package.json),
# with a start page that loads the service's own API documents from /docs.
# quill-mvc serves the directory under /swagger in the run mode "dev".
# Idempotent: it copies again only when the package or this script changed.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"

src="$ROOT/node_modules/swagger-ui/dist"
dest=${1:-"$ROOT/quill-mvc/swagger"}
if [ ! -f "$src/swagger-ui.js" ]; then
  log "swagger-ui is not installed under $ROOT/node_modules (npm ci installs it)"
  exit 1
fi
version=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$ROOT/node_modules/swagger-ui/package.json" | head -1)
stamp="swagger-ui $version, $(cksum <"$0" | cut -d' ' -f1)"
if [ -f "$dest/.installed" ] && [ "$(cat "$dest/.installed")" = "$stamp" ]; then
  exit 0
fi

log "installing the Swagger UI front end ($version) into $dest"
tmp="$dest.tmp.$$"
rm -rf "$tmp"
mkdir -p "$tmp"
trap 'rm -rf "$tmp"' EXIT
cp -R "$src/." "$tmp/"
# The package's sample page points at a public pet store; this one reads the
# resource listing of the server that serves it. Swagger UI 2.x converts the
# Swagger 1.2 documents itself and sends "Try it out" requests to the
# declaration's base path (/v1) on the same origin.
cat >"$tmp/index.html" <<'HTML'
<!DOCTYPE html>
<html>
<head>
  <meta charset="UTF-8">
  <title>quill-mvc API</title>
  <link rel="icon" type="image/png" href="images/favicon-32x32.png" sizes="32x32" />
  <link rel="icon" type="image/png" href="images/favicon-16x16.png" sizes="16x16" />
  <link href='css/typography.css' media='screen' rel='stylesheet' type='text/css'/>
  <link href='css/reset.css' media='screen' rel='stylesheet' type='text/css'/>
  <link href='css/screen.css' media='screen' rel='stylesheet' type='text/css'/>
  <link href='css/reset.css' media='print' rel='stylesheet' type='text/css'/>
  <link href='css/print.css' media='print' rel='stylesheet' type='text/css'/>
  <script src='lib/object-assign-pollyfill.js' type='text/javascript'></script>
  <script src='lib/jquery-1.8.0.min.js' type='text/javascript'></script>
  <script src='lib/jquery.slideto.min.js' type='text/javascript'></script>
  <script src='lib/jquery.wiggle.min.js' type='text/javascript'></script>
  <script src='lib/jquery.ba-bbq.min.js' type='text/javascript'></script>
  <script src='lib/handlebars-4.0.5.js' type='text/javascript'></script>
  <script src='lib/lodash.min.js' type='text/javascript'></script>
  <script src='lib/backbone-min.js' type='text/javascript'></script>
  <script src='swagger-ui.js' type='text/javascript'></script>
  <script src='lib/highlight.9.1.0.pack.js' type='text/javascript'></script>
  <script src='lib/highlight.9.1.0.pack_extended.js' type='text/javascript'></script>
  <script src='lib/jsoneditor.min.js' type='text/javascript'></script>
  <script src='lib/marked.js' type='text/javascript'></script>
  <script type="text/javascript">
    $(function () {
      hljs.configure({ highlightSizeThreshold: 5000 });
      window.swaggerUi = new SwaggerUi({
        url: window.location.origin + "/docs",
        dom_id: "swagger-ui-container",
        supportedSubmitMethods: ['get', 'post', 'put', 'delete'],
        onFailure: function () {
          $('#message-bar').text('The API documents could not be loaded from /docs.');
        },
        docExpansion: "list",
        jsonEditor: false,
        defaultModelRendering: 'schema',
        showRequestHeaders: false,
        showOperationIds: false,
        validatorUrl: null
      });
      window.swaggerUi.load();
    });
  </script>
</head>
<body class="swagger-section">
<div id='header'>
  <div class="swagger-ui-wrap">
    <a id="logo" href="."><img class="logo__img" alt="" height="30" width="30" src="images/logo_small.png" /><span class="logo__title">quill-mvc</span></a>
    <form id='api_selector'>
      <div class='input'><input placeholder="/docs" id="input_baseUrl" name="baseUrl" type="text"/></div>
      <div class='input'><a id="explore" class="header__btn" href="#">Explore</a></div>
    </form>
  </div>
</div>
<div id="message-bar" class="swagger-ui-wrap">&nbsp;</div>
<div id="swagger-ui-container" class="swagger-ui-wrap"></div>
</body>
</html>
HTML
printf '%s\n' "$stamp" >"$tmp/.installed"
rm -rf "$dest"
mv "$tmp" "$dest"
trap - EXIT
