// The API page's start: Swagger UI reads the description and lets a person try each operation. When the service
// asks for a credential, the page takes the token from the form or from the address's fragment (#token=...),
// keeps it for this tab only, and sends it as "Authorization: Bearer <token>" with the description's request and
// with every request tried from the page.
"use strict";
(function () {
  const key = "selatan-token";
  const fragment = new URLSearchParams(window.location.hash.slice(1)).get("token");
  if (fragment) {
    sessionStorage.setItem(key, fragment);
    history.replaceState(null, "", window.location.pathname + window.location.search);
  }
  const form = document.getElementById("credential");
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    sessionStorage.setItem(key, document.getElementById("token").value);
    window.location.reload();
  });
  document.getElementById("forget").addEventListener("click", () => {
    sessionStorage.removeItem(key);
    window.location.reload();
  });
  window.ui = SwaggerUIBundle({
    url: "/openapi.json",
    dom_id: "#api",
    presets: [SwaggerUIBundle.presets.apis],
    layout: "BaseLayout",
    validatorUrl: null,  // no outside validator: the page needs no network but the service's
    requestInterceptor: (request) => {
      const token = sessionStorage.getItem(key);
      if (token && !request.headers.Authorization) request.headers.Authorization = "Bearer " + token;
      return request;
    },
  });
})();
