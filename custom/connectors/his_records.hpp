#pragma once

// Rows of the hospital HIS database as the HIS writers read or write them.

#include <optional>
#include <string>

namespace tavrin::custom {

// One radiology request (permintaan_radiologi). The reader fills dokterPerujuk
// and status only.
struct PermintaanRadiologi {
    std::optional<std::string> noorder;            // noorder
    std::string noRawat;                           // no_rawat
    std::optional<std::string> kdJenisPrw;         // kd_jenis_prw
    std::optional<std::string> tglPermintaan;      // tgl_permintaan
    std::optional<std::string> jamPermintaan;      // jam_permintaan
    std::optional<std::string> tglSampel;          // tgl_sampel
    std::optional<std::string> jamSampel;          // jam_sampel
    std::optional<std::string> tglHasil;           // tgl_hasil
    std::optional<std::string> jamHasil;           // jam_hasil
    std::optional<std::string> dokterPerujuk;      // dokter_perujuk
    std::optional<std::string> status;             // status
    std::optional<std::string> informasiTambahan;  // informasi_tambahan
    std::optional<std::string> diagnosaKlinis;     // diagnosa_klinis
};

// One radiology procedure with its tariffs (jns_perawatan_radiologi). The
// reader fills the eight amounts only; each may be NULL.
struct JnsPerawatanRadiologi {
    std::string kdJenisPrw;                      // kd_jenis_prw
    std::optional<std::string> nmPerawatan;      // nm_perawatan
    std::optional<double> bagianRS;              // bagian_rs
    std::optional<double> bhp;                   // bhp
    std::optional<double> tarifPerujuk;          // tarif_perujuk
    std::optional<double> tarifTindakanDokter;   // tarif_tindakan_dokter
    std::optional<double> tarifTindakanPetugas;  // tarif_tindakan_petugas
    std::optional<double> kso;                   // kso
    std::optional<double> menejemen;             // menejemen
    std::optional<double> totalByr;              // total_byr
    std::optional<std::string> kdPj;             // kd_pj
    std::optional<std::string> status;           // status
    std::optional<std::string> kelas;            // kelas
};

// One result row (hasil_radiologi) as the report writer writes it.
struct HasilRadiologi {
    std::string noRawat;     // no_rawat: the NW order's field1
    std::string tglPeriksa;  // tgl_periksa: date of the corrected confirmation
    std::string jam;         // jam: its time
    std::string hasil;       // hasil: the report text
    std::string idOrder;     // id_order: the accession number
    std::string kdJenisPrw;  // kd_jenis_prw: the NW order's study code
};

}  // namespace tavrin::custom
