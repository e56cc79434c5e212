// One table of entries, good and bad, that the tests put through both ends:
// the client's add path (which turns internationalised names into their
// ASCII form first) and the helper's check of the profile line. Keeping one
// table is what shows that the two ends judge alike.
#pragma once

namespace qv::rules::cases {

enum class As { suffix, exact, range };

struct Case {
  const char* input;  // what the user types, in UTF-8
  As as;              // the kind the user chose (a range is recognised by its form)
  // The stored form, or nullptr when refused; then `error` is a piece of the
  // message.
  const char* client;
  // The same for the helper, which takes names in ASCII form only.
  const char* helper;
  const char* error;
};

inline constexpr Case table[] = {
    {"gosuslugi.ru", As::suffix, "gosuslugi.ru", "gosuslugi.ru", nullptr},
    {"GosUslugi.RU", As::suffix, "gosuslugi.ru", "gosuslugi.ru", nullptr},
    {"www.sberbank.ru.", As::exact, "www.sberbank.ru", "www.sberbank.ru", nullptr},
    // A whole top-level domain: the client's add path refuses it as a site,
    // the helper takes what the profile line says.
    {"ru", As::suffix, nullptr, "ru", "доменная зона"},
    {"_dmarc.example.org", As::exact, "_dmarc.example.org", "_dmarc.example.org", nullptr},
    {"xn--d1acufc.xn--p1ai", As::suffix, "xn--d1acufc.xn--p1ai", "xn--d1acufc.xn--p1ai", nullptr},
    // Internationalised: the client stores the ASCII form, the helper takes
    // nothing but ASCII.
    {"домен.рф", As::suffix, "xn--d1acufc.xn--p1ai", nullptr, "не имя сайта"},
    {"Пример.РФ.", As::exact, "xn--e1afmkfd.xn--p1ai", nullptr, "не имя сайта"},
    {"", As::suffix, nullptr, nullptr, "Введите имя"},
    {".", As::suffix, nullptr, nullptr, "Пустое имя"},
    {"a..b", As::suffix, nullptr, nullptr, "пустая часть"},
    {".example.com", As::exact, nullptr, nullptr, "пустая часть"},
    {"exa mple.com", As::suffix, nullptr, nullptr, "не имя сайта"},
    // A name with a path is an address without its scheme: the client keeps
    // the site, the helper takes no such entry.
    {"example.com/path", As::suffix, "example.com", nullptr, "не адрес"},
    {"-bad.example.com", As::suffix, nullptr, nullptr, "дефисом"},
    {"1.2.3", As::suffix, nullptr, nullptr, "не адрес"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.ru", As::suffix, nullptr, nullptr,
     "длиннее 63 байт"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.ru", As::suffix,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.ru",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.ru", nullptr},
    // 4 labels of 63 and one of 1 with their dots: 257 bytes.
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.a",
     As::suffix, nullptr, nullptr, "длиннее 253 байт"},
    {"192.0.2.7", As::range, "192.0.2.7/32", "192.0.2.7/32", nullptr},
    {"192.0.2.0/24", As::range, "192.0.2.0/24", "192.0.2.0/24", nullptr},
    {"192.0.2.7/24", As::range, nullptr, nullptr, "имелся в виду 192.0.2.0/24"},
    {"10.1.2.3/8", As::range, nullptr, nullptr, "имелся в виду 10.0.0.0/8"},
    {"192.0.2.0/33", As::range, nullptr, nullptr, "префикса больше 32"},
    {"192.0.2.256", As::range, nullptr, nullptr, "не адрес"},
    {"2001:DB8::1", As::range, "2001:db8::1/128", "2001:db8::1/128", nullptr},
    {"2001:db8:0:0::/32", As::range, "2001:db8::/32", "2001:db8::/32", nullptr},
    {"2001:db8::1/32", As::range, nullptr, nullptr, "имелся в виду 2001:db8::/32"},
    {"200:1111::1", As::range, nullptr, nullptr, "200::/7"},
    {"300::/8", As::range, nullptr, nullptr, "200::/7"},
    {"::/0", As::range, nullptr, nullptr, "200::/7"},
    {"172.30.255.2", As::range, nullptr, nullptr, "внутри самого VPN"},
    {"fdfe:7967:6700::1", As::range, nullptr, nullptr, "внутри самого VPN"},
    {"172.16.0.0/12", As::range, "172.16.0.0/12", "172.16.0.0/12", nullptr},
    {"fe80::1%eth0", As::range, nullptr, nullptr, "не адрес"},
};

}  // namespace qv::rules::cases
