#!/usr/bin/python3
"""Loads every dashboard page in headless Chromium and checks what it shows.

Used by dashboard_browser_test.cpp against a loopback server: each page must load without a
console error and show the fixture's items; lists show 10 rows a page and load the next page
when scrolled to the end; the mesh pages appear only when the cluster has a mesh. A screenshot
of every page is written to the output directory.

    browser_check.py --url http://127.0.0.1:8080/dashboard/ --mesh --out shots/ [--expect fixture.json]

--expect names a JSON file of what the fixture shows (keys as in DEFAULT_EXPECT, which holds the
in-process fixture's); keys it leaves out keep their defaults.
"""
import argparse
import json
import os
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

# What the in-process fixture of dashboard_browser_test.cpp shows, page by page.
DEFAULT_EXPECT = {
    "dashboard": ["Cluster", "Ingress", "Errors", "bad@file", "node status: DOWN"],
    "meshErrors": ["port 80 is <taken>"],
    "cluster": ["Controllers", "Proxies / Ingresses", "controller-1", "ingress-2", "Leader"],
    "ingress": ["HTTP", "TCP", "UDP", "web", "Providers", "Docker"],
    "httpRouters": ["whoami@docker", "Host(`whoami.test`)"],
    "httpRouterCount": 16,
    "search": "whoami",
    "searchRows": 1,
    "lists": [["/ingress/http/services", "whoami@docker"], ["/ingress/http/middlewares", "auth@file"],
              ["/ingress/tcp/routers", "db@file"], ["/ingress/tcp/services", "db@file"],
              ["/ingress/udp/routers", "dns@file"], ["/ingress/udp/services", "dns@file"]],
    "routerItem": ["whoami@docker", ["whoami@docker", "Host(`whoami.test`)"]],
    "middlewareItem": ["auth@file", ["bob:XXXXX"]],
    "hiddenSecret": "$apr1$",
}


def browser():
    options = Options()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,1000", "--no-first-run", "--no-proxy-server"):
        options.add_argument(arg)
    options.binary_location = "/usr/bin/chromium"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class Checker:
    def __init__(self, driver, base, out, prefix):
        self.driver, self.base, self.out, self.prefix = driver, base, out, prefix
        self.failures = []

    def fail(self, page, text):
        self.failures.append(f"{self.prefix}{page}: {text}")

    def open(self, route, name):
        self.driver.get(self.base + "#" + route)
        deadline = time.time() + 15
        while time.time() < deadline:
            ready = self.driver.execute_script("return document.body.getAttribute('data-ready')")
            if ready == route:
                break
            time.sleep(0.1)
        else:
            self.fail(name, f"page {route} did not finish loading")
        time.sleep(0.3)
        self.driver.save_screenshot(os.path.join(self.out, f"{self.prefix}{name}.png"))
        for entry in self.driver.get_log("browser"):
            if entry.get("level") == "SEVERE":
                self.fail(name, "console error: " + entry.get("message", ""))
        return self.driver.find_element(By.ID, "page").text

    def expect(self, name, text, *needles):
        for n in needles:
            if n not in text:
                self.fail(name, f"{n!r} not shown")

    def rows(self):
        return int(self.driver.execute_script(
            "const l = document.querySelector('.list'); return l ? Number(l.getAttribute('data-rows') || 0) : -1"))


def wait(predicate, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--mesh", action="store_true")
    ap.add_argument("--prefix", default="")
    ap.add_argument("--expect")
    args = ap.parse_args()
    want = dict(DEFAULT_EXPECT)
    if args.expect:
        with open(args.expect, encoding="utf-8") as f:
            want.update(json.load(f))
    os.makedirs(args.out, exist_ok=True)
    driver = browser()
    c = Checker(driver, args.url, args.out, args.prefix)
    try:
        text = c.open("/", "dashboard")
        c.expect("dashboard", text, *want["dashboard"])
        header = driver.find_element(By.ID, "product").text
        if "dev" not in header:
            c.fail("dashboard", f"the version is not in the header: {header!r}")
        nav = driver.find_element(By.ID, "nav").text
        if args.mesh != ("Mesh" in nav):
            c.fail("dashboard", f"the Mesh entry should {'' if args.mesh else 'not '}be shown: {nav!r}")
        if args.mesh:
            c.expect("dashboard", text, "Mesh", *want["meshErrors"])
        docs = driver.find_element(By.CSS_SELECTOR, "#more-menu a")
        if docs.get_attribute("target") != "_blank" or not docs.get_attribute("href").startswith(args.url):
            c.fail("dashboard", f"the documentation entry does not open the dashboard's own guide: "
                                f"{docs.get_attribute('href')!r}")

        text = c.open("/cluster", "cluster")
        c.expect("cluster", text, *want["cluster"])

        text = c.open("/ingress", "ingress")
        c.expect("ingress", text, *want["ingress"])

        text = c.open("/ingress/http/routers", "http-routers")
        c.expect("http-routers", text, *want["httpRouters"])
        driver.execute_script("window.scrollTo(0, document.body.scrollHeight)")
        if not wait(lambda: driver.execute_script(
                "return document.querySelector('.list').getAttribute('data-done')") == "true"):
            c.fail("http-routers", "the list never reached its end")
        if c.rows() != want["httpRouterCount"]:
            c.fail("http-routers", f"the list shows {c.rows()} rows, not the fixture's {want['httpRouterCount']}")
        pages = driver.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name).filter(n => n.includes('/api/http/routers?'))")
        if not any("page=1&per_page=10" in p for p in pages) or not any("page=2&per_page=10" in p for p in pages):
            c.fail("http-routers", f"the list was not read 10 rows a page: {pages}")
        driver.save_screenshot(os.path.join(args.out, f"{args.prefix}http-routers-scrolled.png"))

        search = driver.find_element(By.CSS_SELECTOR, ".toolbar input")
        search.send_keys(want["search"])
        if not wait(lambda: c.rows() == want["searchRows"]):
            c.fail("http-routers", f"searching {want['search']!r} shows {c.rows()} rows, not {want['searchRows']}")

        for route, needle in want["lists"]:
            name = route.strip("/").replace("/", "-")
            c.expect(name, c.open(route, name), needle)

        router, needles = want["routerItem"]
        text = c.open("/ingress/http/routers/" + router, "http-router-item")
        c.expect("http-router-item", text, *needles)
        middleware, needles = want["middlewareItem"]
        text = c.open("/ingress/http/middlewares/" + middleware, "http-middleware-item")
        c.expect("http-middleware-item", text, *needles)
        if want["hiddenSecret"] in text:
            c.fail("http-middleware-item", "a password hash is shown")

        driver.get(args.url + "docs.html")
        if "The Ombrix dashboard" not in driver.find_element(By.TAG_NAME, "body").text:
            c.fail("docs", "the guide does not load")
        driver.save_screenshot(os.path.join(args.out, f"{args.prefix}docs.png"))

        if args.mesh:
            text = c.open("/mesh", "mesh")
            c.expect("mesh", text, "Services", "ACL", "TrafficSplits", "port 80 is <taken>")
            text = c.open("/mesh/services", "mesh-services")
            c.expect("mesh-services", text, "svc", "HTTP", "No additional features")
            text = c.open("/mesh/services/svc@ns/connections", "mesh-connections")
            labels = driver.execute_script(
                "return [...document.querySelectorAll('svg.diagram text')].map(t => t.textContent)")
            for n in ("svc", "split", "svc-v1", "own"):
                if n not in labels:
                    c.fail("mesh-connections", f"{n!r} missing from the diagram: {labels}")
        else:
            text = c.open("/mesh", "mesh-absent")
            c.expect("mesh-absent", text, "Page not found")
    finally:
        driver.quit()
    for f in c.failures:
        print(f, file=sys.stderr)
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
