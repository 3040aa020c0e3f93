"""Corpora of real and realistic text, as ordered lists of non-blank lines.

- source: the standard library's .py files in sorted path order
- prose: the interpreter's LICENSE, its help topics, then the library's comment
  lines and docstring lines (case kept, ASCII, three words or more), by the
  extraction bench.common.corpora shares with the other prose corpora
- json: JSON lines of four record kinds (web events, orders, sensor readings,
  application messages) with realistic value distributions
- csv: one table of sales records with typed columns (header first)
- logs: web-server access lines, system daemon lines and application lines
- cjk: the interpreter's CJK codec samples (UTF-8 files)

Every corpus is split the same way: every fourth line (4th, 8th, ...) is held
out, the rest train. `take(name, n_train)` returns the first ceil(4n/3) lines
split like that, so about n training lines.
"""

from __future__ import annotations

import datetime as dt
import json
import math
import random
import re
from functools import lru_cache
from pathlib import Path

from .corpora import read_text, stdlib_dir, stdlib_files, stdlib_prose

TEST_EVERY = 4


def split(lines: list[str]) -> tuple[list[str], list[str]]:
    train = [s for i, s in enumerate(lines) if i % TEST_EVERY != TEST_EVERY - 1]
    test = [s for i, s in enumerate(lines) if i % TEST_EVERY == TEST_EVERY - 1]
    return train, test


# Generated and read corpora are kept in the build tree between runs.
CACHE = Path(__file__).resolve().parents[2] / "build" / "bench-corpora"


def lines_of(name: str, limit: int) -> list[str]:
    """The first `limit` lines of a corpus, from a file cache when it holds
    enough (every corpus is a fixed sequence: a longer run has the shorter
    one as its prefix)."""
    path = CACHE / f"{name}.txt"
    if path.exists():
        lines = path.read_text(encoding="utf-8").split("\n")
        if len(lines) >= limit or lines[-1] == "\x00end":
            return [s for s in lines[:limit] if s != "\x00end"]
    lines = CORPORA[name](limit)
    CACHE.mkdir(parents=True, exist_ok=True)
    tail = ["\x00end"] if len(lines) < limit else []
    path.write_text("\n".join(lines + tail), encoding="utf-8")
    return lines


def take(name: str, n_train: int) -> tuple[list[str], list[str]]:
    need = math.ceil(n_train * TEST_EVERY / (TEST_EVERY - 1))
    return split(lines_of(name, need))


def source(limit: int) -> list[str]:
    lines: list[str] = []
    for path in stdlib_files():
        lines.extend(s for s in (read_text(path) or "").splitlines() if s.strip())
        if len(lines) >= limit:
            break
    return lines[:limit]


def _prose_line(text: str) -> str | None:
    text = text.strip()
    return text if len(text.split()) >= 3 and text.isascii() else None


def prose(limit: int) -> list[str]:
    """Prose as written (case kept): the shared extraction of bench.common.corpora."""
    return stdlib_prose(limit, _prose_line, lambda text: text.strip() or None, topics=True)


def cjk(limit: int) -> list[str]:
    lines: list[str] = []
    for path in sorted((stdlib_dir() / "test" / "cjkencodings").glob("*-utf8.txt")):
        lines.extend(s for s in (read_text(path) or "").splitlines() if s.strip())
    return lines[:limit]


# ---------------------------------------------------------------------------
# Generated records. Vocabulary is drawn from hand lists and from the prose
# corpus, so that strings are real words with a natural frequency spread.

FIRST = """james mary john patricia robert jennifer michael linda william elizabeth david barbara
richard susan joseph jessica thomas sarah charles karen christopher lisa daniel nancy matthew betty
anthony margaret mark sandra donald ashley steven kimberly paul emily andrew donna joshua michelle
kenneth carol kevin amanda brian dorothy george melissa timothy deborah ronald stephanie edward rebecca
jason sharon jeffrey laura ryan cynthia jacob kathleen gary amy nicholas angela eric shirley jonathan
anna stephen brenda larry pamela justin emma scott nicole brandon helen benjamin samantha samuel
katherine gregory christine alexander debra frank rachel patrick carolyn raymond janet jack catherine
dennis maria jerry heather tyler diane aaron ruth jose julie adam olivia nathan joyce henry virginia
yuki hiro mei wei li chen priya arjun fatima omar sofia lucas mateo ines lars ingrid pierre chloe""".split()
LAST = """smith johnson williams brown jones garcia miller davis rodriguez martinez hernandez lopez
gonzalez wilson anderson thomas taylor moore jackson martin lee perez thompson white harris sanchez
clark ramirez lewis robinson walker young allen king wright scott torres nguyen hill flores green
adams nelson baker hall rivera campbell mitchell carter roberts gomez phillips evans turner diaz
parker cruz edwards collins reyes stewart morris morales murphy cook rogers gutierrez ortiz morgan
cooper peterson bailey reed kelly howard ramos kim cox ward richardson watson brooks chavez wood
james bennett gray mendoza ruiz hughes price alvarez castillo sanders patel myers long ross foster
tanaka suzuki wang zhang muller schmidt dubois rossi silva kowalski novak jensen""".split()
CITIES = [
    ("Berlin", "DE"), ("Hamburg", "DE"), ("Munich", "DE"), ("Paris", "FR"), ("Lyon", "FR"),
    ("Madrid", "ES"), ("Barcelona", "ES"), ("Rome", "IT"), ("Milan", "IT"), ("London", "GB"),
    ("Manchester", "GB"), ("Dublin", "IE"), ("Amsterdam", "NL"), ("Rotterdam", "NL"), ("Brussels", "BE"),
    ("Vienna", "AT"), ("Zurich", "CH"), ("Geneva", "CH"), ("Stockholm", "SE"), ("Oslo", "NO"),
    ("Copenhagen", "DK"), ("Helsinki", "FI"), ("Warsaw", "PL"), ("Prague", "CZ"), ("Lisbon", "PT"),
    ("New York", "US"), ("Chicago", "US"), ("San Francisco", "US"), ("Austin", "US"), ("Seattle", "US"),
    ("Boston", "US"), ("Toronto", "CA"), ("Montreal", "CA"), ("Tokyo", "JP"), ("Osaka", "JP"),
    ("Seoul", "KR"), ("Singapore", "SG"), ("Sydney", "AU"), ("Melbourne", "AU"), ("Sao Paulo", "BR"),
]
CATEGORIES = ["books", "electronics", "garden", "toys", "kitchen", "sports", "clothing", "music", "office", "health"]
STATUSES = ["shipped", "delivered", "pending", "cancelled", "returned", "processing"]
EVENTS = ["page_view", "click", "add_to_cart", "search", "login", "logout", "purchase", "scroll", "signup"]
LEVELS = ["debug", "info", "info", "info", "warning", "error"]
DOMAINS = ["example.com", "mail.example.org", "shop.example.net", "corp.example.com", "example.co.uk"]
PATHS = ["/", "/index.html", "/products", "/products/{id}", "/cart", "/checkout", "/search?q={word}",
         "/api/v1/users/{id}", "/api/v1/orders/{id}", "/static/css/main.css", "/static/js/app.js",
         "/images/{word}.png", "/blog/{word}-{word}", "/login", "/account/settings", "/favicon.ico"]
AGENTS = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148",
    "curl/8.4.0", "python-requests/2.31.0", "Googlebot/2.1 (+http://www.google.com/bot.html)",
]


@lru_cache(maxsize=1)
def _words() -> tuple[tuple[str, ...], tuple[float, ...]]:
    counts: dict[str, int] = {}
    for s in prose(20000):
        for w in re.findall(r"[a-z]{3,12}", s.lower()):
            counts[w] = counts.get(w, 0) + 1
    ranked = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:3000]
    return tuple(w for w, _ in ranked), tuple(float(c) for _, c in ranked)


@lru_cache(maxsize=1)
def _sentences() -> tuple[str, ...]:
    return tuple(s for s in prose(40000)[5000:] if 20 <= len(s) <= 90 and '"' not in s and "\\" not in s)


class _Gen:
    def __init__(self, seed: int) -> None:
        self.r = random.Random(seed)
        self.words, weights = _words()
        self.cum = []
        total = 0.0
        for w in weights:
            total += w
            self.cum.append(total)
        self.total = total

    def word(self) -> str:
        import bisect

        return self.words[bisect.bisect_left(self.cum, self.r.random() * self.total)]

    def zipf(self, n: int, s: float = 1.1) -> int:
        # inverse-CDF sampling of a Zipf law on 1..n, approximated continuously
        u = self.r.random()
        if abs(s - 1.0) < 1e-9:
            return max(1, min(n, int(math.exp(u * math.log(n + 1)))))
        a = 1 - s
        return max(1, min(n, int((((n + 1) ** a - 1) * u + 1) ** (1 / a))))

    def lognormal(self, mu: float, sigma: float) -> float:
        return self.r.lognormvariate(mu, sigma)

    def name(self) -> tuple[str, str]:
        return self.r.choice(FIRST[: self.zipf(len(FIRST), 0.6) + 20]), self.r.choice(LAST)

    def path(self) -> str:
        p = PATHS[self.zipf(len(PATHS), 1.2) - 1]
        while "{id}" in p:
            p = p.replace("{id}", str(self.zipf(5000, 1.05)), 1)
        while "{word}" in p:
            p = p.replace("{word}", self.word(), 1)
        return p


def _timestamps(r: random.Random, start: dt.datetime):
    t = start
    while True:
        t += dt.timedelta(milliseconds=int(r.expovariate(1 / 1500)) + 1)
        yield t


def json_lines(limit: int, seed: int = 7001) -> list[str]:
    g = _Gen(seed)
    r = g.r
    clock = _timestamps(r, dt.datetime(2024, 3, 5, 8, 0, 0))
    sentences = _sentences()
    out = []
    for _ in range(limit):
        t = next(clock)
        stamp = t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"
        kind = r.random()
        if kind < 0.45:
            rec = {"ts": stamp, "event": r.choice(EVENTS), "user_id": g.zipf(20000, 1.05),
                   "session": f"{r.getrandbits(48):012x}", "path": g.path()}
            if r.random() < 0.6:
                rec["referrer"] = None if r.random() < 0.5 else "https://" + r.choice(DOMAINS) + g.path()
            rec["duration_ms"] = int(g.lognormal(5, 1.2))
            if r.random() < 0.3:
                rec["device"] = {"type": r.choice(["desktop", "mobile", "tablet"]), "os": r.choice(["windows", "macos", "linux", "ios", "android"])}
        elif kind < 0.7:
            first, last = g.name()
            items = []
            for _ in range(1 + int(g.lognormal(0, 0.7))):
                items.append({"sku": f"SKU-{g.zipf(9000, 1.0):05d}", "qty": g.zipf(12, 2.0),
                              "price": round(g.lognormal(3, 1.0), 2)})
            total = round(sum(i["qty"] * i["price"] for i in items), 2)
            rec = {"order_id": f"ORD-{t.year}-{r.randrange(10**6):06d}", "ts": stamp,
                   "customer": {"id": g.zipf(50000, 1.0), "name": f"{first.title()} {last.title()}",
                                "email": f"{first}.{last}@{r.choice(DOMAINS)}"},
                   "items": items, "total": total, "currency": r.choice(["EUR", "EUR", "USD", "GBP"]),
                   "paid": r.random() < 0.9}
        elif kind < 0.9:
            dev = g.zipf(300, 0.9)
            rec = {"device": f"sensor-{dev:03d}", "ts": stamp,
                   "readings": {"temp": round(r.gauss(21, 4), 1), "humidity": round(r.uniform(20, 80), 1)},
                   "battery": round(r.uniform(0.05, 1.0), 2), "ok": r.random() < 0.97}
            if r.random() < 0.2:
                rec["readings"]["co2"] = int(r.gauss(600, 150))
            if r.random() < 0.1:
                rec["tags"] = [g.word() for _ in range(r.randint(1, 3))]
        else:
            rec = {"level": r.choice(LEVELS), "ts": stamp, "msg": r.choice(sentences),
                   "module": g.word(), "line": g.zipf(3000, 0.7)}
        out.append(json.dumps(rec))
    return out


def csv_lines(limit: int, seed: int = 7002) -> list[str]:
    g = _Gen(seed)
    r = g.r
    sentences = _sentences()
    out = ["order_id,date,customer,city,country,category,product,quantity,unit_price,total,status,notes"]
    day = dt.date(2021, 1, 1)
    order = 100000
    for _ in range(limit - 1):
        if r.random() < 0.004:
            day += dt.timedelta(days=1)
        order += 1 + int(r.expovariate(1 / 3))
        first, last = g.name()
        city, country = CITIES[g.zipf(len(CITIES), 1.0) - 1]
        qty = g.zipf(20, 1.8)
        price = round(g.lognormal(2.8, 0.9), 2)
        note = ""
        x = r.random()
        if x < 0.15:
            note = '"' + r.choice(sentences).replace('"', "'") + '"'
        elif x < 0.25:
            note = r.choice(["gift", "express", "fragile", "repeat customer", "discount applied"])
        product = f"{g.word()} {g.word()}" if r.random() < 0.5 else g.word()
        out.append(
            f"{order},{day.isoformat()},{first.title()} {last.title()},{city},{country},"
            f"{r.choice(CATEGORIES)},{product},{qty},{price:.2f},{qty * price:.2f},"
            f"{r.choice(STATUSES[: 2 + g.zipf(4, 1.5)])},{note}"
        )
    return out[:limit]


def log_lines(limit: int, seed: int = 7003) -> list[str]:
    g = _Gen(seed)
    r = g.r
    clock = _timestamps(r, dt.datetime(2024, 3, 5, 0, 0, 0))
    ips = [f"{r.randrange(1, 224)}.{r.randrange(256)}.{r.randrange(256)}.{r.randrange(1, 255)}" for _ in range(400)]
    hosts = ["web01", "web02", "db01", "cache01"]
    out = []
    for _ in range(limit):
        t = next(clock)
        x = r.random()
        if x < 0.5:
            ip = ips[g.zipf(len(ips), 1.1) - 1]
            method = "GET" if r.random() < 0.85 else r.choice(["POST", "PUT", "DELETE", "HEAD"])
            status = r.choice([200] * 20 + [304] * 3 + [301, 302, 404, 404, 500, 403])
            size = int(g.lognormal(8, 1.5)) if status != 304 else 0
            ref = "-" if r.random() < 0.4 else "https://" + r.choice(DOMAINS) + g.path()
            agent = AGENTS[g.zipf(len(AGENTS), 1.3) - 1]
            out.append(f'{ip} - - [{t.strftime("%d/%b/%Y:%H:%M:%S")} +0000] "{method} {g.path()} HTTP/1.1" {status} {size} "{ref}" "{agent}"')
        elif x < 0.75:
            host = r.choice(hosts)
            pid = r.randrange(300, 40000)
            stamp = t.strftime("%b %d %H:%M:%S").replace(" 0", "  ", 1)
            first, last = g.name()
            y = r.random()
            if y < 0.4:
                msg = f"sshd[{pid}]: Accepted publickey for {first} from {r.choice(ips)} port {r.randrange(1024, 65535)} ssh2"
            elif y < 0.6:
                msg = f"sshd[{pid}]: Failed password for invalid user {g.word()} from {r.choice(ips)} port {r.randrange(1024, 65535)} ssh2"
            elif y < 0.8:
                msg = f"CRON[{pid}]: ({first}) CMD (/usr/local/bin/{g.word()}.sh > /dev/null 2>&1)"
            else:
                msg = f"kernel: [{r.uniform(0, 900000):.6f}] eth0: link {r.choice(['up', 'down'])}, speed {r.choice([100, 1000, 10000])} Mbps"
            out.append(f"{stamp} {host} {msg}")
        else:
            level = r.choice(["INFO"] * 6 + ["DEBUG"] * 3 + ["WARNING", "ERROR"])
            worker = r.randrange(1, 9)
            y = r.random()
            if y < 0.3:
                msg = f"app.db: query {g.word()} took {int(g.lognormal(3, 1))} ms"
            elif y < 0.55:
                msg = f"app.http: {r.choice(['GET', 'POST'])} {g.path()} -> {r.choice([200, 200, 201, 404])} in {int(g.lognormal(4, 1))} ms"
            elif y < 0.75:
                msg = f"app.cache: {r.choice(['hit', 'miss'])} for key {g.word()}:{g.zipf(5000)}"
            else:
                msg = f"app.jobs: job {r.randrange(10**5)} ({g.word()}) finished with status {r.choice(['ok', 'ok', 'ok', 'failed', 'retry'])}"
            stamp = t.strftime("%Y-%m-%d %H:%M:%S") + f",{t.microsecond // 1000:03d}"
            out.append(f"{stamp} {level} [worker-{worker}] {msg}")
    return out


CORPORA = {
    "source": source,
    "prose": prose,
    "json": json_lines,
    "csv": csv_lines,
    "logs": log_lines,
    "cjk": cjk,
}
